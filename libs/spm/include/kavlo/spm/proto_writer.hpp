// Protobuf wire format, enough to write a SentencePiece ModelProto. The
// sentencepiece library loads models only as serialised messages and its
// Debian package ships no generated message classes.
//
//     ModelProtoBuilder b;
//     b.add_piece("<unk>", 0, kUnknown); ...
//     b.set_trainer(kBpe, vocab_size, /*byte_fallback=*/true);
//     b.set_normalizer("identity", false, false, true);
//     Processor::load(b.str());
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace kavlo::spm {

// SentencePiece piece types (SentencePiece.Type).
enum PieceType { kNormal = 1, kUnknown = 2, kControl = 3, kUserDefined = 4, kUnused = 5, kByte = 6 };

class ProtoWriter {
 public:
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void tag(int field, int wire) { varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire)); }
  void field_varint(int field, uint64_t v) {
    tag(field, 0);
    varint(v);
  }
  void field_bytes(int field, const std::string& s) {
    tag(field, 2);
    varint(s.size());
    out_ += s;
  }
  void field_float(int field, float f) {
    tag(field, 5);
    char b[4];
    std::memcpy(b, &f, 4);
    out_.append(b, 4);
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// TrainerSpec.model_type.
enum ModelType { kUnigram = 1, kBpe = 2 };

// A ModelProto: its pieces in id order, the trainer settings the library
// reads when loading, and the normaliser.
class ModelProtoBuilder {
 public:
  void add_piece(const std::string& text, float score, PieceType type) {
    ProtoWriter p;
    p.field_bytes(1, text);
    p.field_float(2, score);
    p.field_varint(3, static_cast<uint64_t>(type));
    pieces_.field_bytes(1, p.str());
  }
  void set_trainer(ModelType type, uint64_t vocab_size, bool byte_fallback) {
    ProtoWriter t;
    t.field_varint(3, static_cast<uint64_t>(type));
    t.field_varint(4, vocab_size);
    if (byte_fallback) t.field_varint(35, 1);
    trainer_ = t.str();
  }
  // `precompiled_charsmap`: the rules' compiled form (none for "identity").
  void set_normalizer(const std::string& name, bool add_dummy_prefix, bool remove_extra_whitespaces,
                      bool escape_whitespaces, const std::string& precompiled_charsmap = {}) {
    ProtoWriter n;
    n.field_bytes(1, name);
    if (!precompiled_charsmap.empty()) n.field_bytes(2, precompiled_charsmap);
    n.field_varint(3, add_dummy_prefix ? 1 : 0);
    n.field_varint(4, remove_extra_whitespaces ? 1 : 0);
    n.field_varint(5, escape_whitespaces ? 1 : 0);
    normalizer_ = n.str();
  }
  std::string str() const {
    ProtoWriter m = pieces_;
    m.field_bytes(2, trainer_);
    m.field_bytes(3, normalizer_);
    return m.str();
  }

 private:
  ProtoWriter pieces_;
  std::string trainer_, normalizer_;
};

}  // namespace kavlo::spm
