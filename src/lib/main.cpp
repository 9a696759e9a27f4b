// Process entry of Orbekhost Manager.
#include "lib/startup.h"

int main(int argc, char** argv) { return ob::run(argc, argv); }
