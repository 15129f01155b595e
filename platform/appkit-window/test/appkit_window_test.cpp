/*
 * Checks the window model through its public functions: frame arithmetic, notification delivery,
 * object lifetimes and thread detection. The model's state is shared by the whole process, so
 * tests close the windows they create and remove their observers. Expected frames follow from the
 * 28 pt title bar and the 24 pt toolbar.
 */
#include "kavlo/platform/appkit_window.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ak = kavlo::platform::appkit;

namespace {

constexpr ak::StyleMask kStandard =
    ak::kStyleMaskTitled | ak::kStyleMaskClosable | ak::kStyleMaskMiniaturizable | ak::kStyleMaskResizable;

TEST(AppKitWindow, ChromeChangesKeepContentHeightAndTopEdge) {
  auto w = ak::create_window({100, 200, 800, 600}, kStandard);
  w->set_toolbar(std::make_shared<ak::Toolbar>("t"));
  // The toolbar adds 24 to the height and takes 24 from y, leaving the top edge at 800.
  EXPECT_EQ(w->frame(), (ak::Rect{100, 176, 800, 624}));
  w->set_style_mask(kStandard | ak::kStyleMaskFullSizeContentView);  // content now runs under title bar and toolbar
  // Chrome drops from 52 to 0, so the height falls to 572 and y rises to 228.
  EXPECT_EQ(w->frame(), (ak::Rect{100, 228, 800, 572}));
  w->set_toolbar(nullptr);
  // Chrome was already 0 under full-size content, so removing the toolbar moves nothing.
  EXPECT_EQ(w->frame(), (ak::Rect{100, 228, 800, 572}));
  w->set_style_mask(ak::kStyleMaskClosable);  // untitled: no title bar either
  EXPECT_EQ(w->frame(), (ak::Rect{100, 228, 800, 572}));
  // None of the chrome changes above went through set_frame.
  EXPECT_EQ(w->frame_sets(), 0);

  auto before = w->frame();
  ASSERT_TRUE(w->enter_full_screen());
  EXPECT_FALSE(w->enter_full_screen());
  w->set_toolbar(std::make_shared<ak::Toolbar>("t"));  // no chrome in full screen
  EXPECT_EQ(w->frame(), (ak::Rect{0, 0, 1920, 1080}));
  // Removed again before leaving, so the window exits with the same chrome it had when `before`
  // was taken.
  w->set_toolbar(nullptr);
  ASSERT_TRUE(w->exit_full_screen());
  EXPECT_EQ(w->frame(), before);
  ak::close_window(w->number());
}

TEST(AppKitWindow, NotificationsReachOnlyTheirWindowAndLiveObservers) {
  auto a = ak::create_window({0, 0, 100, 100}, kStandard);
  auto b = ak::create_window({0, 0, 100, 100}, kStandard);
  auto& center = ak::NotificationCenter::default_center();
  std::vector<std::string> seen;
  int first = 0, second = 0;
  // The observer is identified by the address of a local and the handler captures locals, so both
  // must be unregistered before the test returns.
  center.add_observer(&first, [&](const ak::Notification& n) {
    seen.push_back("first " + n.name);
    center.remove_observer(&first);  // removing itself while it runs
    center.remove_observer(&second);
  }, ak::kWillEnterFullScreen, *a);
  center.add_observer(&second, [&](const ak::Notification&) { seen.push_back("second"); }, ak::kWillEnterFullScreen, *a);
  // Same observer on another window: the single remove_observer(&second) call in the first handler
  // must clear this one too.
  center.add_observer(&second, [&](const ak::Notification&) { seen.push_back("b"); }, ak::kWillExitFullScreen, *b);

  center.post(ak::kWillExitFullScreen, a);   // right name, wrong window
  center.post(ak::kWillEnterFullScreen, b);  // right window, wrong name
  EXPECT_TRUE(seen.empty());
  a->enter_full_screen();
  // "second" was due in the same post but had been removed by the time its turn came.
  EXPECT_EQ(seen, std::vector<std::string>{"first NSWindowWillEnterFullScreenNotification"});
  EXPECT_TRUE(center.observed_names(a->number()).empty());
  EXPECT_TRUE(center.observed_names(b->number()).empty());
  ak::close_window(a->number());
  ak::close_window(b->number());
}

TEST(AppKitWindow, ClosingReleasesRetainedObjectsAndClearsWeakWindow) {
  auto w = ak::create_window({0, 0, 100, 100}, kStandard);
  auto view = w->content_view();
  std::uintptr_t handle = view->handle();
  // Only the addresses serve as keys; two separate objects are needed even though their values are
  // equal.
  static const char kRetained = 0, kAssigned = 0;
  auto retained = std::make_shared<int>(1);
  auto assigned = std::make_shared<int>(2);
  std::weak_ptr<int> retained_watch = retained;
  w->set_associated_object(&kRetained, retained, ak::AssociationPolicy::RetainNonatomic);
  w->set_associated_object(&kAssigned, assigned, ak::AssociationPolicy::Assign);
  // From here the window holds the only owning reference to the retained value.
  retained.reset();
  EXPECT_NE(w->associated_object(&kRetained), nullptr);
  assigned.reset();
  EXPECT_EQ(w->associated_object(&kAssigned), nullptr);  // an assigned value is not kept alive
  EXPECT_EQ(w->associated_object_count(), 1u);

  std::int64_t number = w->number();
  w.reset();
  // Dropping `w` does not close the window, since the model still owns it.
  EXPECT_EQ(ak::find_view(handle), view);
  EXPECT_TRUE(ak::close_window(number));
  EXPECT_FALSE(ak::close_window(number));
  // Closing destroyed the window, and its association was the last owner.
  EXPECT_TRUE(retained_watch.expired());
  EXPECT_EQ(view->window(), nullptr);
  EXPECT_EQ(ak::find_view(handle), view);  // the handle stays recognisable
  // Lookup needs the exact address; a value pointing just past the start of the view is not
  // accepted.
  EXPECT_EQ(ak::find_view(handle + 8), nullptr);
  EXPECT_EQ(ak::find_view(0), nullptr);
}

TEST(AppKitWindow, RemovedViewHasNoWindow) {
  auto w = ak::create_window({0, 0, 100, 100}, kStandard);
  auto view = w->content_view();
  ak::remove_from_window(*view);
  EXPECT_EQ(view->window(), nullptr);
  // The link is cut from both sides while the window itself stays open.
  EXPECT_EQ(w->content_view(), nullptr);
  ak::close_window(w->number());
}

TEST(AppKitWindow, MainThreadIsTheProcessMainThread) {
  EXPECT_TRUE(ak::is_main_thread());
  bool other = true;
  // Joined before `other` is read, so the result is complete and there is no race on it.
  std::thread([&] { other = ak::is_main_thread(); }).join();
  EXPECT_FALSE(other);
}

}  // namespace
