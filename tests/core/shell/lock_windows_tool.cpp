// A second Windows process asking for the single-instance lock on <port>:
// prints "held" and exits 0 when it got it, prints "refused" and exits 3 when
// another process holds it, exits 2 on wrong arguments.
#include <cstdio>
#include <cstdlib>

#include "core/shell/single_instance.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (core::single_instance::acquire(static_cast<std::uint16_t>(std::atoi(argv[1])))) {
    std::fputs("held", stdout);
    return 0;
  }
  std::fputs("refused", stdout);
  return 3;
}
