// ulvane: one executable for the mail server and for the client of one
// mailbox.
#include "cmd/dispatch.h"

int main(int argc, char** argv) { return cmd::Main(argc, argv); }
