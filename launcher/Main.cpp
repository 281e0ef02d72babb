// Process entry of VellClientServices.
//
// Until the launcher application exists this is a small driver of what the base layer
// can do; it grows into the launcher's start-up as the subsystems arrive.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("VellClientServices: base layer driver\n");
  return 0;
}
