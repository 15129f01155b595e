// People labelling and meeting upload reset. Arguments are converted here;
// the backend calls come with the meeting backend work.
#include "kavlo/desktop/record_tables.hpp"
#include "pending.hpp"

namespace kavlo::desktop {

namespace {

namespace vsr = vantro::session_runtime;

Napi::Value label_people(const Napi::CallbackInfo& info) {
  auto request = js::read_record<vsr::LabelPeople>(info.Env(), info[0]);
  (void)request;
  return pending_runtime_export(info, "label_people");
}

Napi::Value reset_meeting_upload(const Napi::CallbackInfo& info) {
  auto request = js::read_record<vsr::ResetMeetingUpload>(info.Env(), info[0]);
  (void)request;
  return pending_runtime_export(info, "reset_meeting_upload");
}

}  // namespace

void register_people_exports(ExportRegistry& r) {
  r.function("label_people", label_people);
  r.function("reset_meeting_upload", reset_meeting_upload);
}

}  // namespace kavlo::desktop
