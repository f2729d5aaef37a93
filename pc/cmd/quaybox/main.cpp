#include <curl/curl.h>
#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "pc/cmd/quaybox/run.hpp"

int main(int argc, char** argv) {
  // Large buffers (upload spools, decryption chunks) come straight from the
  // kernel and go back to it when freed, instead of staying in the heap of
  // whichever connection thread used them last.
  mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int code = tw::quaybox::run(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
