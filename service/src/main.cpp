// KivrelSrv: the display-state relay service program.
#include "service/kivrel_srv.h"

int main(int argc, char** argv) { return Entry(argc, argv); }
