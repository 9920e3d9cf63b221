// What the kernel does once the banner is out: the console, on task 0, for good.
#include "console/console_machine.hpp"
#include "main.hpp"

void after_banner() { console::run(); }
