// Two figures for the page ciphers.
//  1. Throughput: sealing and opening 4096-byte pages (encrypt_page, then
//     decrypt_page) in MB/s of page bytes, per cipher; the AEGIS ciphers
//     also alone on each of their back-ends.
//  2. The cost in the engine: the same inserts (one transaction of rows
//     with 1 KiB values, on a new file) and the same full scan, on a plain
//     file and on files under each cipher. Sides alternate round by round;
//     the ratio encrypted / plain is printed as median with its min and max
//     over the rounds, and the scan answers are checked equal.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/statement.h"
#include "engine/core/io/aegis.h"
#include "engine/core/io/encryption.h"
#include "engine/core/io/unix.h"

using namespace qorda_core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr io::CipherMode kModes[] = {io::CipherMode::Aes128Gcm,  io::CipherMode::Aes256Gcm,
                                     io::CipherMode::Aegis128L,  io::CipherMode::Aegis128X2,
                                     io::CipherMode::Aegis128X4, io::CipherMode::Aegis256,
                                     io::CipherMode::Aegis256X2, io::CipherMode::Aegis256X4};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void throughput() {
  constexpr std::size_t kPage = 4096, kPages = 20000;
  std::vector<std::uint8_t> page(kPage);
  for (std::size_t i = 0; i < kPage; ++i) page[i] = static_cast<std::uint8_t>(i * 7);
  std::printf("cipher throughput, %zu-byte pages (MB/s of page bytes; AEGIS back-end: %s)\n", kPage,
              io::aegis::backend_name(io::aegis::default_backend()));
  std::printf("  %-12s %10s %10s\n", "cipher", "seal", "open");
  for (io::CipherMode m : kModes) {
    const std::vector<std::uint8_t> key(io::key_size(m), 0x42);
    const auto ctx = io::EncryptionContext::create(m, key, kPage).value();
    // A small ring of sealed pages: the figures are the cipher's, not the
    // first touch of fresh memory.
    constexpr std::size_t kRing = 64;
    std::vector<io::BufferRef> sealed(kRing);
    auto t = Clock::now();
    for (std::size_t i = 0; i < kPages; ++i)
      sealed[i % kRing] = ctx.encrypt_page(page, 2 + i % kRing).value();
    const double seal = seconds_since(t);
    t = Clock::now();
    std::size_t check = 0;
    for (std::size_t i = 0; i < kPages; ++i)
      check += ctx.decrypt_page(sealed[i % kRing]->as_slice(), 2 + i % kRing).value()->data()[5];
    const double open = seconds_since(t);
    if (check != std::size_t{page[5]} * kPages) std::printf("  answers differ!\n");
    const double mb = static_cast<double>(kPage * kPages) / 1e6;
    std::printf("  %-12s %10.0f %10.0f\n", std::string(io::cipher_display_name(m)).c_str(),
                mb / seal, mb / open);
  }
  // The AEGIS kernels alone on every back-end (one 4096-byte seal per page).
  const io::aegis::Variant vs[] = {io::aegis::Variant::A128L,  io::aegis::Variant::A128X2,
                                   io::aegis::Variant::A128X4, io::aegis::Variant::A256,
                                   io::aegis::Variant::A256X2, io::aegis::Variant::A256X4};
  const char* names[] = {"aegis128l", "aegis128x2", "aegis128x4",
                         "aegis256",  "aegis256x2", "aegis256x4"};
  constexpr io::aegis::Backend kBackends[] = {
      io::aegis::Backend::Portable, io::aegis::Backend::AesNi, io::aegis::Backend::Vaes256,
      io::aegis::Backend::Vaes512};
  std::printf("  AEGIS seal alone, back-end by back-end (MB/s; default %s)\n  %-12s",
              io::aegis::backend_name(io::aegis::default_backend()), "cipher");
  for (io::aegis::Backend be : kBackends) std::printf(" %10s", io::aegis::backend_name(be));
  std::printf("\n");
  std::vector<std::uint8_t> out(kPage), key(32, 1), nonce(32, 2);
  std::uint8_t tag[16];
  for (int i = 0; i < 6; ++i) {
    std::printf("  %-12s", names[i]);
    for (io::aegis::Backend be : kBackends) {
      if (!io::aegis::available(be)) {
        std::printf(" %10s", "-");
        continue;
      }
      const std::size_t n = be == io::aegis::Backend::Portable ? 2000 : kPages;
      // The best of three runs: the figure is the kernel's, not the load's.
      double best = 0;
      for (int rep = 0; rep < 3; ++rep) {
        auto t = Clock::now();
        for (std::size_t k = 0; k < n; ++k)
          io::aegis::encrypt(vs[i], key.data(), nonce.data(), nullptr, 0, page.data(), kPage,
                             out.data(), tag, 16, be);
        best = std::max(best, static_cast<double>(kPage * n) / 1e6 / seconds_since(t));
      }
      std::printf(" %10.0f", best);
    }
    std::printf("\n");
  }
}

struct Side {
  std::string label;
  std::optional<EncryptionOpts> enc;
};

// One round of one side: insert time, scan time and the scan's answer.
struct Round {
  double insert = 0, scan = 0;
  std::string answer;
};

Round run_side(const fs::path& dir, const Side& s, int round) {
  const fs::path file = dir / (s.label + "_" + std::to_string(round) + ".db");
  DatabaseFeatures f;
  f.encryption = true;
  Round r;
  {
    auto db = Database::open_file(std::make_shared<io::UnixIO>(), file.string(), {}, f, s.enc);
    if (!db.ok()) {
      std::printf("open failed: %s\n", db.error().to_string().c_str());
      std::exit(1);
    }
    auto conn = db.value()->connect().value();
    (void)conn->execute("PRAGMA synchronous = OFF; CREATE TABLE t(a INTEGER PRIMARY KEY, b BLOB)");
    auto t = Clock::now();
    std::string sql = "BEGIN;";
    for (int i = 1; i <= 20000; ++i) {
      sql += (i % 500 == 1 ? "INSERT INTO t VALUES (" : ", (") + std::to_string(i) +
             ", zeroblob(1024))";
      if (i % 500 == 0) sql += ";";
    }
    sql += "COMMIT;";
    auto ins = conn->execute(sql);
    r.insert = seconds_since(t);
    if (!ins.ok()) std::printf("insert failed: %s\n", ins.error().to_string().c_str());
    (void)conn->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  {
    // A fresh open, so the scan reads (and opens) every page from the file.
    auto db = Database::open_file(std::make_shared<io::UnixIO>(), file.string(), {}, f, s.enc);
    auto conn = db.value()->connect().value();
    auto t = Clock::now();
    auto st = conn->prepare("SELECT count(*), sum(length(b)), max(a) FROM t").value();
    auto rows = st->run_collect_rows().value();
    r.scan = seconds_since(t);
    for (const auto& v : rows[0]) r.answer += v.display() + "|";
  }
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(file.string() + "-wal", ec);
  return r;
}

void print_ratio(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf(" %s %.2f [%.2f..%.2f]", what, v[v.size() / 2], v.front(), v.back());
}

void engine_ratio() {
  const fs::path dir =
      fs::temp_directory_path() / ("page_cipher_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  constexpr int kRounds = 5;
  std::printf(
      "\nengine: insert 20000 rows of 1 KiB in one transaction, then a full scan after a "
      "reopen; ratio encrypted / plain, median [min..max] of %d alternating rounds\n",
      kRounds);
  for (io::CipherMode m : {io::CipherMode::Aes256Gcm, io::CipherMode::Aegis128L,
                           io::CipherMode::Aegis128X4, io::CipherMode::Aegis256}) {
    const std::string name(io::cipher_display_name(m));
    const Side plain{"plain", std::nullopt};
    const Side sealed{name, EncryptionOpts{name, std::string(io::key_size(m) * 2, 'a')}};
    std::vector<double> ins, scan;
    double plain_ins = 0, plain_scan = 0;
    for (int round = 0; round < kRounds; ++round) {
      // Alternate which side goes first.
      Round a, b;
      if (round % 2 == 0) {
        a = run_side(dir, plain, round);
        b = run_side(dir, sealed, round);
      } else {
        b = run_side(dir, sealed, round);
        a = run_side(dir, plain, round);
      }
      if (a.answer != b.answer)
        std::printf("answers differ: %s %s\n", a.answer.c_str(), b.answer.c_str());
      ins.push_back(b.insert / a.insert);
      scan.push_back(b.scan / a.scan);
      plain_ins += a.insert;
      plain_scan += a.scan;
    }
    std::printf("  %-12s", name.c_str());
    print_ratio("insert", ins);
    print_ratio(" scan", scan);
    std::printf("   (plain: insert %.0f ms, scan %.0f ms)\n", 1000 * plain_ins / kRounds,
                1000 * plain_scan / kRounds);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main() {
  throughput();
  engine_ratio();
  return 0;
}
