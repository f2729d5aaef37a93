#include <curl/curl.h>

#include <iostream>
#include <string>
#include <vector>

#include "pc/cmd/quaybox/run.hpp"

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int code = tw::quaybox::run(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
