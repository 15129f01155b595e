// Model files and configurations shared by the LLM tests: written once per
// test process into a temporary folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "kavlo/testing/gguf_writer.hpp"
#include "tiny_llm.hpp"
#include "vantro/models/utils/model_settings.hpp"

namespace vantro::models::llm::test {

// ChatML with a refusal: a message whose content is "RAISE" makes the
// template fail through raise_exception.
inline constexpr const char* kTestTemplate =
    "{{ bos_token }}{% for message in messages %}"
    "{% if message['content'] == 'RAISE' %}{{ raise_exception('refused: ' + message['role']) }}{% endif %}"
    "<|im_start|>{{ message['role'] }}\n{{ message['content'] | trim }}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

struct TestModels {
  kavlo::testing::TempDir dir;
  std::filesystem::path peaked;     // one token dominates every step
  std::filesystem::path eos_first;  // always answers with the end token
  std::filesystem::path no_template;

  TestModels() {
    TinyLlmSpec s;
    s.chat_template = std::string(kTestTemplate);
    s.output_scale = 4000.0f;
    peaked = dir / "peaked.gguf";
    write_tiny_llm(peaked, s);
    TinyLlmSpec e = s;
    e.always_eos = true;
    eos_first = dir / "eos.gguf";
    write_tiny_llm(eos_first, e);
    TinyLlmSpec n = s;
    n.chat_template.reset();
    no_template = dir / "no_template.gguf";
    write_tiny_llm(no_template, n);
  }

  static TestModels& get() {
    static TestModels m;
    return m;
  }
};

inline LocalLlmConfig test_config(const std::filesystem::path& path, uint32_t n_ctx = 512, uint32_t max_tokens = 12) {
  LocalLlmConfig c;
  c.model_path = path.string();
  c.n_ctx = n_ctx;
  c.n_threads = 2;
  c.n_gpu_layers = 0;
  c.max_tokens = max_tokens;
  c.n_seq_max = 1;
  return c;
}

}  // namespace vantro::models::llm::test
