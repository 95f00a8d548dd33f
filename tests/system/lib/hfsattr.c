/* A static guest helper for the HFS kernel tests (busybox has no getfattr):
 * prints TYPE|CREATOR|PATH for every file named, from the kernel hfs driver's
 * hfs.type and hfs.creator attributes. */
#include <stdio.h>
#include <sys/xattr.h>
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        char type[8] = "", creator[8] = "";
        ssize_t t = getxattr(argv[i], "hfs.type", type, 4), c = getxattr(argv[i], "hfs.creator", creator, 4);
        printf("%.*s|%.*s|%s\n", t > 0 ? (int)t : 0, type, c > 0 ? (int)c : 0, creator, argv[i]);
    }
    return 0;
}
