// One host per worker count, made on first use and shared by everything a
// process runs (the tests, the benchmarks).
#pragma once

#include <memory>
#include <vector>

#include "jkhost/host.h"

namespace jksupport {

inline jkhost::Host& HostWith(int workers) {
  static std::vector<std::unique_ptr<jkhost::Host>> hosts(1024);
  auto& h = hosts.at(workers);
  if (!h) h = std::make_unique<jkhost::Host>(workers);
  return *h;
}

}  // namespace jksupport
