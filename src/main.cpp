#include "app/startup/run.h"

int main(int argc, char** argv) {
  return qb::app::run(argc, argv);
}
