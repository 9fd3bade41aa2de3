/* A program built against the installed library: it links libj2534 as any
 * application built with the package does, names the file the function came
 * from, and reads the versions. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <j2534.h>

int main(void) {
    Dl_info info;
    if (!dladdr((void *)&PassThruReadVersion, &info) || !info.dli_fname) {
        printf("PassThruReadVersion comes from no library\n");
        return 1;
    }
    char firmware[80], library[80], api[80];
    const long status = PassThruReadVersion(0, firmware, library, api);
    printf("library %s\nPassThruReadVersion -> %ld: %s %s %s\n", info.dli_fname, status, firmware, library, api);
    return status == STATUS_NOERROR && strcmp(library, "3.0.0") == 0 && strcmp(api, "04.04") == 0 ? 0 : 1;
}
