// Protobuf wire format, enough to write a SentencePiece ModelProto. The
// sentencepiece library loads models only as serialised messages and its
// Debian package ships no generated message classes.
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

}  // namespace kavlo::spm
