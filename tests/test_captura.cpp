// The one-slot mailbox between the capture thread and the video thread, and the frames' bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "captura.hpp"

namespace {

captura::Cuadro cuadro(std::uint8_t marca) { return {captura::Pixeles(std::vector<std::uint8_t>{marca, 0, 0, 255}), 1, 1}; }

// A frame in a block, as the capture hands them out; `*vuelto` is set when the block goes back.
captura::Cuadro en_bloque(std::uint8_t marca, bool* vuelto) {
  std::shared_ptr<const std::uint8_t> b(new std::uint8_t[4]{marca, 0, 0, 255}, [vuelto](const std::uint8_t* p) {
    delete[] p;
    *vuelto = true;
  });
  return {captura::Pixeles(std::move(b), 4), 1, 1};
}

// A frame's bytes (8 MB at 1080p) are never copied behind the holder's back, and the holder
// only reads them: the capture compares its next grab with the block it handed out.
static_assert(!std::is_copy_constructible_v<captura::Pixeles> && !std::is_copy_assignable_v<captura::Pixeles>);
static_assert(!std::is_copy_constructible_v<captura::Cuadro>);
static_assert(!std::is_convertible_v<captura::Pixeles, std::vector<std::uint8_t>>);
static_assert(!std::is_convertible_v<std::vector<std::uint8_t>, captura::Pixeles>);
static_assert(std::is_same_v<decltype(std::declval<captura::Pixeles&>().data()), const std::uint8_t*>);
static_assert(std::is_same_v<decltype(std::declval<captura::Pixeles&>()[0]), const std::uint8_t&>);
static_assert(std::is_same_v<decltype(*std::declval<captura::Pixeles&>().begin()), const std::uint8_t&>);

TEST(Pixeles, MoverPasaElBloqueYCopiarEsAparte) {
  bool vuelto = false;
  captura::Cuadro c = en_bloque(7, &vuelto);
  const std::uint8_t* bloque = c.pixeles.data();
  captura::Pixeles movidos = std::move(c.pixeles);
  EXPECT_EQ(movidos.data(), bloque) << "moving hands the same block on";
  EXPECT_TRUE(c.pixeles.empty());
  const captura::Pixeles copia = movidos.copia();
  EXPECT_NE(copia.data(), bloque);
  EXPECT_TRUE(std::equal(copia.begin(), copia.end(), movidos.begin(), movidos.end()));
  movidos = captura::Pixeles();
  EXPECT_TRUE(vuelto) << "the block goes back when its last holder lets it go; a copy does not hold it";
  EXPECT_EQ(copia.at(0), 7);
  EXPECT_THROW((void)copia.at(4), std::out_of_range);
}

TEST(Buzon, ElNuevoReemplazaAlNoLeido) {
  captura::Buzon b;
  captura::Buzon otro = b;  // a copy is a handle to the same slot
  EXPECT_FALSE(b.tomar().has_value());
  bool vuelto = false;
  b.enviar(en_bloque(1, &vuelto));
  otro.enviar(cuadro(2));
  EXPECT_TRUE(vuelto) << "the unread frame is released, its block back to the capture";
  auto c = b.tomar();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->pixeles[0], 2);
  EXPECT_FALSE(otro.tomar().has_value()) << "taking leaves the slot empty";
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

TEST(ManejadorError, SeMuestraConCaptura) {
  captura::ManejadorError e{"no se pudo leer el cuadro: x"};
  EXPECT_EQ(e.error().mensaje(), "captura: no se pudo leer el cuadro: x");
}

}  // namespace
