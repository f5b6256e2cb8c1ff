// Child program of the data-file parser tests: parses one event file again and again, so that
// it is rewritten each time.   policyparse_loop <path>
#include "PolicyParse.h"

int main(int argc, char** argv) {
    if (argc < 2)
        return 64;
    for (;;) {
        if (!PolicyParse_ParseFile(kPolicyParseEvents, argv[1]))
            return 2;
        PolicyParse_Finalize();
    }
}
