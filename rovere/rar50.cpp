#include "rovere/stream.hpp"

namespace rovere {

namespace {

class Unimplemented final : public MethodDecoder {
 public:
  void reset() override {}
  Result<void> decode(Window&, Source&, const MemberData&, Sink&) override {
    return fail(ErrorKind::unsupported, "the RAR 5.0 method is not decoded yet");
  }
};

}  // namespace

std::unique_ptr<MethodDecoder> make_rar50_decoder(const Limits&) {
  return std::make_unique<Unimplemented>();
}

}  // namespace rovere
