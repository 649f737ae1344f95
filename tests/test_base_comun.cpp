// The poisoning lock and the unbounded channels.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comun.hpp"

namespace {

using namespace std::chrono_literals;

// con runs the closure on the value under the lock and hands back its result. A throw from the
// closure reaches the caller and leaves the value poisoned. After that, every con fails with
// ErrorEnvenenado without running its closure.
TEST(Envenenable, UnFalloBajoElCerrojoLoEnvenenaParaSiempre) {
  comun::Envenenable<int> v(1);
  // The closure's return value comes back inside r: 1 + 1 gives 2.
  auto r = v.con([](int& x) { return x + 1; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);

  EXPECT_THROW(v.con([](int& x) {
    x = 99;
    throw std::runtime_error("fallo a medias");
  }),
               std::runtime_error);
  EXPECT_TRUE(v.envenenado());
  // Three rejected calls in a row show that a rejection does not clear the poison.
  for (int i = 0; i < 3; ++i) {
    bool corrio = false;
    auto h = v.con([&](int&) { corrio = true; });
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().mensaje(), comun::ErrorEnvenenado::kTexto);
    EXPECT_FALSE(corrio);  // the half-changed value is never seen again
  }
}

// Six threads each push 2000 items, so 6 × 2000 = 12000; an update lost under concurrency would
// leave fewer.
TEST(Envenenable, ConcurrenteSinPerderCambios) {
  comun::Envenenable<std::vector<int>> v;
  std::vector<std::thread> hilos;
  for (int h = 0; h < 6; ++h)
    hilos.emplace_back([&, h] {
      for (int i = 0; i < 2000; ++i) (void)v.con([&](std::vector<int>& x) { x.push_back(h); });
    });
  for (auto& t : hilos) t.join();
  EXPECT_EQ(*v.con([](std::vector<int>& x) { return x.size(); }), 12000u);

  // One failing thread poisons it for every other one.
  std::thread malo([&] {
    try {
      (void)v.con([](std::vector<int>&) { throw std::logic_error("x"); });
    } catch (const std::logic_error&) {
    }
  });
  // Joining first puts the poisoning before any of the four threads runs, so every one of their 4
  // × 100 = 400 calls must be rejected.
  malo.join();
  std::atomic<int> rechazos{0};
  hilos.clear();
  for (int h = 0; h < 4; ++h)
    hilos.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        if (!v.con([](std::vector<int>& x) { x.clear(); }).ok()) ++rechazos;
    });
  for (auto& t : hilos) t.join();
  EXPECT_EQ(rechazos.load(), 400);
}

TEST(Canal, OrdenDeEnvioPorCadaEmisor) {
  auto [tx, rx] = comun::Canal<std::pair<int, int>>::nuevo();
  std::vector<std::thread> hilos;
  // Each thread captures its own copy of the sender, so the channel has five senders until the
  // main one is dropped.
  for (int h = 0; h < 4; ++h)
    hilos.emplace_back([tx = tx, h] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.enviar({h, i}));
    });
  { auto soltar = std::move(tx); }
  // siguiente holds the next index expected from each sender. Sends from different threads may
  // interleave, but each thread's own sends must arrive in order.
  std::vector<int> siguiente(4, 0);
  int total = 0;
  // recibir returns an empty optional only once the main sender (moved away above) and all four
  // thread copies are gone and the queue is empty.
  while (auto v = rx.recibir()) {
    EXPECT_EQ(v->second, siguiente[v->first]++);
    ++total;
  }
  for (auto& t : hilos) t.join();
  EXPECT_EQ(total, 4000);  // recibir ends only after the last sender is gone and all is taken
}

TEST(Canal, EnviarFallaSinReceptor) {
  auto [tx, rx] = comun::Canal<std::string>::nuevo();
  EXPECT_TRUE(tx.enviar("a"));
  // The copy shares the channel, so it fails too once the receiver is gone.
  auto copia = tx;
  { auto fuera = std::move(rx); }
  EXPECT_FALSE(tx.enviar("b"));
  EXPECT_FALSE(copia.enviar("c"));
  EXPECT_FALSE(comun::Emisor<std::string>().enviar("d"));  // an empty sender
}

TEST(Canal, RecibirDespiertaCuandoSeVaElUltimoEmisor) {
  auto [tx, rx] = comun::Canal<int>::nuevo();
  ASSERT_TRUE(tx.enviar(7));
  std::optional<int> primero, segundo;
  std::thread receptor([&, rx = std::move(rx)]() mutable {
    primero = rx.recibir();
    segundo = rx.recibir();  // blocks until the sender below goes
  });
  // The pause lets the receiver take 7 and block in its second recibir before the last sender is
  // dropped.
  std::this_thread::sleep_for(20ms);
  { auto fuera = std::move(tx); }
  receptor.join();
  EXPECT_EQ(primero, 7);
  EXPECT_EQ(segundo, std::nullopt);
}

TEST(Canal, ProbarRecibirPorYAviso) {
  auto [tx, rx] = comun::Canal<int>::nuevo();
  std::atomic<int> avisos{0};
  rx.avisar([&] { ++avisos; });
  EXPECT_EQ(rx.probar(), std::nullopt);
  EXPECT_EQ(rx.recibir_por(10ms), std::nullopt);
  // The thread's copy of the sender goes away with the thread, but main still holds tx, so that
  // leaving is not the last one and gives no notice.
  std::thread t([tx = tx] { (void)tx.enviar(1); });
  t.join();
  EXPECT_EQ(rx.recibir_por(1s), 1);
  EXPECT_EQ(avisos.load(), 1);
  { auto fuera = std::move(tx); }
  EXPECT_EQ(avisos.load(), 2);  // the last sender leaving wakes the loop too
  EXPECT_TRUE(rx.agotado());
}

TEST(Texto, RecortarYUtf8) {
  struct Caso {
    std::string entrada, recortado;
  };
  const Caso casos[] = {
      {" \t\r\n123\n", "123"},
      {"\xC2\xA0" "a b" "\xE3\x80\x80\xE2\x80\xA8", "a b"},  // no-break space, ideographic space, line separator
      {"\xEF\xBB\xBF" "1 ", "\xEF\xBB\xBF" "1"},                 // a byte-order mark is no white space
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},                  // nor is a zero-width space
      {"\xFF ", "\xFF"},
      {"   ", ""},
  };
  // Trimming removes the Unicode white space shown but keeps the byte-order mark, the zero-width
  // space and a lone invalid byte; the input is printed on failure.
  for (const auto& c : casos) EXPECT_EQ(comun::recortar(c.entrada), c.recortado) << c.entrada;
  EXPECT_TRUE(comun::es_utf8("a\xC3\xA9\xF0\x9F\x98\x80"));
  for (const char* malo : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80"})
    EXPECT_FALSE(comun::es_utf8(malo)) << malo;
}

}  // namespace
