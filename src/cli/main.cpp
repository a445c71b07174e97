// kelbri-cli: the command line. Everything lives in the cli library so that tests and the
// production runner share it.
#include "cli/cli.h"

int main(int argc, char** argv)
{
    return cli::Main(argc, argv);
}
