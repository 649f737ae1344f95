// OpenH264's own decoder for tests: what a viewer would see of the agent's pictures.
#pragma once

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cstdint>
#include <vector>

namespace ayuda_h264 {

// OpenH264's own decoder, fed one Annex B picture at a time.
class Decodificador {
 public:
  Decodificador() {
    EXPECT_EQ(WelsCreateDecoder(&d_), 0);
    SDecodingParam p{};
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
    p.eEcActiveIdc = ERROR_CON_DISABLE;
    EXPECT_EQ(d_->Initialize(&p), 0);
  }
  ~Decodificador() {
    d_->Uninitialize();
    WelsDestroyDecoder(d_);
  }
  // The decoded luma plane and its size, or nothing.
  bool decodificar(const std::vector<std::uint8_t>& b, std::vector<std::uint8_t>& y, int& w, int& h) {
    unsigned char* planos[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    const auto r = d_->DecodeFrameNoDelay(b.data(), static_cast<int>(b.size()), planos, &info);
    if (r != dsErrorFree || info.iBufferStatus != 1) return false;
    w = info.UsrData.sSystemBuffer.iWidth;
    h = info.UsrData.sSystemBuffer.iHeight;
    const int paso = info.UsrData.sSystemBuffer.iStride[0];
    y.resize(static_cast<std::size_t>(w) * h);
    for (int f = 0; f < h; ++f)
      for (int x = 0; x < w; ++x) y[static_cast<std::size_t>(f) * w + x] = planos[0][f * paso + x];
    return true;
  }

 private:
  ISVCDecoder* d_ = nullptr;
};

}  // namespace ayuda_h264
