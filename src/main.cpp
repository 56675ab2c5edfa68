#include "base/exit.h"

int main() { orvidel::base::ExitProcess(0); }
