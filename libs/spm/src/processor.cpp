#include "kavlo/spm/processor.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <mutex>
#include <new>
#include <utility>

#include "kavlo/spm/bridge.h"

namespace kavlo::spm {
namespace {

constexpr const char* kLibraryName = "libkavlo_spm.so";

struct Api {
  decltype(&kavlo_spm_abi) abi = nullptr;
  decltype(&kavlo_spm_load) load = nullptr;
  decltype(&kavlo_spm_free) free = nullptr;
  decltype(&kavlo_spm_piece_size) piece_size = nullptr;
  decltype(&kavlo_spm_encode_ids) encode_ids = nullptr;
  decltype(&kavlo_spm_encode_pieces) encode_pieces = nullptr;
  decltype(&kavlo_spm_decode_ids) decode_ids = nullptr;
  decltype(&kavlo_spm_id_to_piece) id_to_piece = nullptr;
  std::string error;  // why the library could not be loaded; empty once it is
};

// The directory of the program or module this code is linked into.
std::filesystem::path own_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_directory), &info) && info.dli_fname && info.dli_fname[0] == '/')
    return std::filesystem::path(info.dli_fname).parent_path();
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(exe, static_cast<size_t>(n))).parent_path();
}

// Beside the program or module first, then (test builds) in the build tree,
// then by name wherever the dynamic loader looks (LD_LIBRARY_PATH, the
// library directories).
std::vector<std::filesystem::path> candidates() {
  std::vector<std::filesystem::path> out;
  if (auto dir = own_directory(); !dir.empty()) out.push_back(dir / kLibraryName);
#ifdef KAVLO_SPM_BUILD_DIR
  out.push_back(std::filesystem::path(KAVLO_SPM_BUILD_DIR) / kLibraryName);
#endif
  out.push_back(kLibraryName);
  return out;
}

// The library gets a symbol scope of its own, so that libsentencepiece binds
// to its own protobuf copy and not to the process's libprotobuf. Under the
// address sanitizer, whose runtime refuses RTLD_DEEPBIND, it goes into a link
// namespace of its own instead.
#if defined(__SANITIZE_ADDRESS__)
#define KAVLO_SPM_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVLO_SPM_UNDER_ASAN 1
#endif
#endif

void* open_isolated(const std::filesystem::path& path) {
#if defined(KAVLO_SPM_UNDER_ASAN)
  return dlmopen(LM_ID_NEWLM, path.c_str(), RTLD_NOW | RTLD_LOCAL);
#else
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
#endif
}

template <class F>
bool bind(void* handle, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  if (!slot) error = std::string("missing ") + name;
  return slot != nullptr;
}

Api load_api() {
  Api api;
  std::string tried;  // why each place failed
  const auto note = [&](const std::string& why) { tried += (tried.empty() ? "" : "; ") + why; };
  void* handle = nullptr;
  for (const auto& path : candidates()) {
    std::error_code ec;
    if (path.has_parent_path() && !std::filesystem::exists(path, ec)) {
      note(path.string() + ": not found");
      continue;
    }
    handle = open_isolated(path);
    if (handle) break;
    const char* why = dlerror();
    note(why ? why : path.string() + ": cannot be loaded");
  }
  if (!handle) {
    api.error = tried;
    return api;
  }
  std::string missing;
  const bool ok = bind(handle, "kavlo_spm_abi", api.abi, missing) && bind(handle, "kavlo_spm_load", api.load, missing) &&
                  bind(handle, "kavlo_spm_free", api.free, missing) &&
                  bind(handle, "kavlo_spm_piece_size", api.piece_size, missing) &&
                  bind(handle, "kavlo_spm_encode_ids", api.encode_ids, missing) &&
                  bind(handle, "kavlo_spm_encode_pieces", api.encode_pieces, missing) &&
                  bind(handle, "kavlo_spm_decode_ids", api.decode_ids, missing) &&
                  bind(handle, "kavlo_spm_id_to_piece", api.id_to_piece, missing);
  if (!ok) {
    api.error = std::string(kLibraryName) + ": " + missing;
  } else if (api.abi() != KAVLO_SPM_ABI) {
    api.error = std::string(kLibraryName) + ": interface version " + std::to_string(api.abi()) + ", expected " +
                std::to_string(KAVLO_SPM_ABI);
  }
  // The handle stays open for the life of the process.
  return api;
}

const Api& api() {
  static const Api loaded = load_api();
  return loaded;
}

// What the library's callbacks write into. They run inside the library's
// frames, so nothing may be thrown out of them: a failed copy is noted.
struct Sink {
  std::string error;
  std::string text;
  std::vector<std::string> pieces;
  std::vector<int> ids;
  bool out_of_memory = false;

  // Runs `write` on the sink behind `ctx`; a failure to copy is noted.
  template <class Write>
  static void store(void* ctx, Write&& write) noexcept {
    Sink& sink = *static_cast<Sink*>(ctx);
    try {
      write(sink);
    } catch (...) {
      sink.out_of_memory = true;
    }
  }
  static void on_error(void* ctx, const char* data, size_t size) noexcept {
    store(ctx, [&](Sink& s) { s.error.assign(data, size); });
  }
  static void on_text(void* ctx, const char* data, size_t size) noexcept {
    store(ctx, [&](Sink& s) { s.text.assign(data, size); });
  }
  static void on_piece(void* ctx, const char* data, size_t size) noexcept {
    store(ctx, [&](Sink& s) { s.pieces.emplace_back(data, size); });
  }
  static void on_ids(void* ctx, const int* ids, size_t count) noexcept {
    store(ctx, [&](Sink& s) { s.ids.assign(ids, ids + count); });
  }

  // The outcome of a call that returned `rc`.
  Error failure(int rc) const {
    if (out_of_memory) return Error("sentencepiece: out of memory");
    if (rc != 0 && !error.empty()) return Error(error);
    return Error("sentencepiece: call failed");
  }
  bool ok(int rc) const { return rc == 0 && !out_of_memory; }
};

Error unavailable() { return Error("sentencepiece library unavailable: " + api().error); }

}  // namespace

Result<Processor> Processor::load(std::string_view serialized_model) {
  const Api& a = api();
  if (!a.error.empty()) return fail(unavailable());
  Sink sink;
  kavlo_spm_model* model = a.load(serialized_model.data(), serialized_model.size(), &Sink::on_error, &sink);
  if (!model) return fail(sink.failure(-1));
  return Processor(model);
}

Processor::Processor(Processor&& other) noexcept : model_(std::exchange(other.model_, nullptr)) {}

Processor& Processor::operator=(Processor&& other) noexcept {
  if (this != &other) {
    if (model_) api().free(model_);
    model_ = std::exchange(other.model_, nullptr);
  }
  return *this;
}

Processor::~Processor() {
  if (model_) api().free(model_);
}

Result<std::vector<int>> Processor::encode_ids(std::string_view text) const {
  Sink sink;
  const int rc = api().encode_ids(model_, text.data(), text.size(), &Sink::on_ids, &Sink::on_error, &sink);
  if (!sink.ok(rc)) return fail(sink.failure(rc));
  return std::move(sink.ids);
}

Result<std::vector<std::string>> Processor::encode_pieces(std::string_view text) const {
  Sink sink;
  const int rc = api().encode_pieces(model_, text.data(), text.size(), &Sink::on_piece, &Sink::on_error, &sink);
  if (!sink.ok(rc)) return fail(sink.failure(rc));
  return std::move(sink.pieces);
}

Result<std::string> Processor::decode_ids(const std::vector<int>& ids) const {
  Sink sink;
  const int rc = api().decode_ids(model_, ids.data(), ids.size(), &Sink::on_text, &Sink::on_error, &sink);
  if (!sink.ok(rc)) return fail(sink.failure(rc));
  return std::move(sink.text);
}

Result<std::string> Processor::id_to_piece(int id) const {
  Sink sink;
  const int rc = api().id_to_piece(model_, id, &Sink::on_text, &Sink::on_error, &sink);
  if (!sink.ok(rc)) return fail(sink.failure(rc));
  return std::move(sink.text);
}

int Processor::piece_size() const { return model_ ? api().piece_size(model_) : 0; }

}  // namespace kavlo::spm
