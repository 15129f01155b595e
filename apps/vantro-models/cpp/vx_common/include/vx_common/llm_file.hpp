// The check of a llama.cpp model file before llama.cpp loads it.
//
// llama.cpp checks a file's tensor shapes against its hyperparameters, but
// it asserts (ending the process) on hyperparameters beyond its limits and
// computes with whatever tensor types the file states, so a damaged file can
// abort at load or at the first inference. check_llm_file reads the file's
// metadata only (header, keys and tensor directory, through GgufImage) and
// refuses such a file with a text that names the key or tensor.
#pragma once

#include <string>

namespace vx_common {

// "" when llama.cpp can be handed the file; otherwise the reason, e.g.
// "tensor blk.0.attn_q.weight has type i32, which no weight may have".
std::string check_llm_file(const std::string& path);

}  // namespace vx_common
