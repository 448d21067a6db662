// ostrel: the maintenance agent, serving oam.AgentService on vsock port 2048.
#include "ostrel/src/run.h"

int main(int argc, char** argv) { return ostrel::Run(argc, argv, "vsock://-1", 2048); }
