// The quarrow program: everything happens in the run driver.
#include "driver/run.h"

int main(int argc, char** argv) { return quarrow_main(argc, argv); }
