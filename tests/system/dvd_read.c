/* Reads a DVD-Video image through libdvdread, as player software does (built by test_dvd_video.sh):
 *   dvd_read IMAGE sets                  the number of title sets the manager's IFO lists
 *   dvd_read IMAGE vob SET menu|title    the VOB data of one domain of a title set (0: the manager's
 *                                        menu) to standard output, as libdvdread reads it
 *   dvd_read IMAGE lba NAME              "SECTOR SIZE" of /VIDEO_TS/NAME found by libdvdread's UDF reader
 * Exits 1 when libdvdread cannot open what is asked. */
#include <dvdread/dvd_reader.h>
#include <dvdread/dvd_udf.h>
#include <dvdread/ifo_read.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* libdvdread prints its banners on standard output: the results go to the original one. */
static FILE *out;

static int vob(dvd_reader_t *dvd, int set, const char *domain) {
    dvd_file_t *file = DVDOpenFile(dvd, set, strcmp(domain, "menu") == 0 ? DVD_READ_MENU_VOBS : DVD_READ_TITLE_VOBS);
    if (!file) {
        fprintf(stderr, "dvd_read: libdvdread cannot open the %s VOBs of title set %d\n", domain, set);
        return 1;
    }
    ssize_t blocks = DVDFileSize(file);
    static unsigned char buffer[512 * DVD_VIDEO_LB_LEN];
    for (ssize_t at = 0; at < blocks;) {
        size_t n = blocks - at < 512 ? (size_t)(blocks - at) : 512;
        if (DVDReadBlocks(file, (int)at, n, buffer) != (ssize_t)n) {
            fprintf(stderr, "dvd_read: cannot read blocks %zd to %zd of title set %d\n", at, at + n, set);
            DVDCloseFile(file);
            return 1;
        }
        fwrite(buffer, DVD_VIDEO_LB_LEN, n, out);
        at += n;
    }
    DVDCloseFile(file);
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    out = fdopen(dup(1), "w");
    if (!out || dup2(2, 1) < 0) return 2;
    dvd_reader_t *dvd = DVDOpen(argv[1]);
    if (!dvd) {
        fprintf(stderr, "dvd_read: libdvdread cannot open %s\n", argv[1]);
        return 1;
    }
    int rc = 1;
    if (strcmp(argv[2], "sets") == 0) {
        ifo_handle_t *vmg = ifoOpen(dvd, 0);
        if (vmg) {
            fprintf(out, "%d\n", vmg->vmgi_mat->vmg_nr_of_title_sets);
            ifoClose(vmg);
            rc = 0;
        }
    } else if (strcmp(argv[2], "vob") == 0 && argc == 5) {
        rc = vob(dvd, atoi(argv[3]), argv[4]);
    } else if (strcmp(argv[2], "lba") == 0 && argc == 4) {
        char path[300];
        uint32_t size = 0;
        snprintf(path, sizeof path, "/VIDEO_TS/%s", argv[3]);
        uint32_t lba = UDFFindFile(dvd, path, &size);
        if (lba != 0) {
            fprintf(out, "%u %u\n", lba, size);
            rc = 0;
        }
    }
    DVDClose(dvd);
    if (fclose(out) != 0) rc = 1;
    return rc;
}
