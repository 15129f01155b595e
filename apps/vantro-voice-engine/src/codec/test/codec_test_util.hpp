// Shell helpers of the codec tests: the reference tools (flac, metaflac,
// ffmpeg) check what the writers produced.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace codec_test {

struct Run {
  int status;
  std::string out;
};

// Runs a shell command; its standard output and error together.
inline Run run(const std::string& cmd) {
  Run r{-1, {}};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

inline std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// `flac -t` passes and metaflac reports the total samples and channels as
// "{total}\n{channels}\n" (empty when the test fails).
inline std::string verified_flac_info(const std::filesystem::path& p) {
  if (run("flac -s -t " + q(p)).status != 0) return "";
  return run("metaflac --show-total-samples --show-channels " + q(p)).out;
}

// Integrated loudness as ffmpeg's ebur128 filter measures it, on the first
// channel (its HE-AAC decoder gives two identical channels for mono, which
// would count twice).
inline double ffmpeg_lufs(const std::filesystem::path& p) {
  auto r = run("ffmpeg -nostats -hide_banner -i " + q(p) +
               " -af 'pan=mono|c0=c0,ebur128' -f null - 2>&1 | grep -E '^ +I:' | tail -1");
  auto pos = r.out.find("I:");
  if (pos == std::string::npos) return 0.0;
  return std::stod(r.out.substr(pos + 2));
}

}  // namespace codec_test
