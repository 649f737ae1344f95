// A test's view of one logger: the messages of its records while the capture lives.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registro.hpp"

namespace ayuda_registro {

class Captura {
 public:
  // Attaches to the logger of `objetivo` (before the code under test logs on other threads).
  explicit Captura(std::string objetivo) : objetivo_(std::move(objetivo)) {
    registro::de(objetivo_)->sinks().push_back(s_);
  }
  ~Captura() {
    auto& s = registro::de(objetivo_)->sinks();
    s.erase(std::remove(s.begin(), s.end(), s_), s.end());
  }
  Captura(const Captura&) = delete;
  Captura& operator=(const Captura&) = delete;

  // The messages so far, in order, without level or target.
  std::vector<std::string> lineas() const { return s_->lineas(); }
  // Whether some message so far starts with `principio`.
  bool hay(std::string_view principio) const {
    const auto l = lineas();
    return std::any_of(l.begin(), l.end(), [&](const std::string& x) { return x.starts_with(principio); });
  }

 private:
  class Sumidero final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lineas() {
      std::lock_guard<std::mutex> g(mutex_);
      return lineas_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& m) override {
      lineas_.emplace_back(m.payload.data(), m.payload.size());
    }
    void flush_() override {}

   private:
    std::vector<std::string> lineas_;
  };

  std::string objetivo_;
  std::shared_ptr<Sumidero> s_ = std::make_shared<Sumidero>();
};

}  // namespace ayuda_registro
