// The one-slot mailbox between the capture thread and the video thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "captura.hpp"

namespace {

captura::Cuadro cuadro(std::uint8_t marca) { return {{marca, 0, 0, 255}, 1, 1}; }

TEST(Buzon, ElNuevoReemplazaAlNoLeido) {
  captura::Buzon b;
  captura::Buzon otro = b;  // a copy is a handle to the same slot
  EXPECT_FALSE(b.tomar().has_value());
  b.enviar(cuadro(1));
  otro.enviar(cuadro(2));
  auto c = b.tomar();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->pixeles[0], 2);
  EXPECT_FALSE(otro.tomar().has_value()) << "taking leaves the slot empty";
  EXPECT_EQ(b.repuesto(), (std::vector<std::uint8_t>{1, 0, 0, 255})) << "the unread frame's pixels are the spare";
}

TEST(Buzon, EsperarVuelveConElCuadroQueLlega) {
  captura::Buzon b;
  EXPECT_FALSE(b.esperar(std::chrono::milliseconds(0)).has_value());
  EXPECT_FALSE(b.esperar(std::chrono::milliseconds(30)).has_value());
  std::thread t([b] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b.enviar(cuadro(7));
  });
  const auto antes = std::chrono::steady_clock::now();
  auto c = b.esperar(std::chrono::seconds(20));
  const auto tardo = std::chrono::steady_clock::now() - antes;
  t.join();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->pixeles[0], 7);
  EXPECT_LT(tardo, std::chrono::seconds(10)) << "the wait ends when the frame comes, not at its bound";
  // A frame already there is handed out at once.
  b.enviar(cuadro(8));
  EXPECT_EQ(b.esperar(std::chrono::seconds(20))->pixeles[0], 8);
}

TEST(Buzon, TocarTerminaLaEsperaYNoSePierde) {
  captura::Buzon b;
  // A wake before the wait ends the next wait at once, without a frame.
  b.tocar();
  auto antes = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.esperar(std::chrono::seconds(20)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - antes, std::chrono::seconds(10));
  // A wake during the wait ends it; it is consumed, so the next wait waits again.
  std::thread t([b] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b.tocar();
  });
  antes = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.esperar(std::chrono::seconds(20)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - antes, std::chrono::seconds(10));
  t.join();
  EXPECT_FALSE(b.esperar(std::chrono::milliseconds(30)).has_value());
}

TEST(Buzon, ElBufferDevueltoSeUsaUnaVez) {
  captura::Buzon b;
  EXPECT_TRUE(b.repuesto().empty());
  std::vector<std::uint8_t> p(64, 9);
  const auto* datos = p.data();
  b.devolver(std::move(p));
  auto r = b.repuesto();
  EXPECT_EQ(r.data(), datos) << "the same memory, not a copy";
  EXPECT_EQ(r.size(), 64u);
  EXPECT_TRUE(b.repuesto().empty());
}

TEST(ManejadorError, SeMuestraConCaptura) {
  captura::ManejadorError e{"no se pudo leer el cuadro: x"};
  EXPECT_EQ(e.error().mensaje(), "captura: no se pudo leer el cuadro: x");
}

}  // namespace
