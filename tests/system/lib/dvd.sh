# Makes DVD-Video trees for the tests with real authoring tools: a few seconds of ffmpeg test video and
# audio encoded as DVD MPEG-2 program streams, authored by dvdauthor into VIDEO_TS folders.
#
# Use (sourced):
#   dvd_tools_present || skip "..."
#   dvd_make KIND DIR    # DIR/VIDEO_TS (and DIR/AUDIO_TS, empty) for KIND:
#     chapters   one title set, one title of four chapters
#     menu       a VMG menu and two title sets (one title each, the second of two chapters)
#     spanning   one title set of nine chapters whose title VOBs span two files (just over 1 GiB of noise video)
# Encoded clips are kept in $DVD_CACHE (default $WORKDIR/dvd-cache) between tests.

: "${WORKDIR:=${TMPDIR:-/tmp}/quarrow-system}"
DVD_CACHE=${DVD_CACHE:-$WORKDIR/dvd-cache}

dvd_tools_present() { command -v ffmpeg >/dev/null && command -v dvdauthor >/dev/null; }

# dvd_clip NAME SECONDS [FILTER]: an NTSC DVD program stream of testsrc (through FILTER) and a sine.
dvd_clip() {
    local name=$1 seconds=$2 filter=${3:-}
    local out=$DVD_CACHE/$name.mpg
    [ -s "$out" ] && { echo "$out"; return 0; }
    mkdir -p "$DVD_CACHE" || return 1
    ffmpeg -loglevel error -nostdin -y -f lavfi -i "testsrc=size=720x480:rate=30000/1001${filter:+,$filter}" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" -target ntsc-dvd "$out.part" &&
        mv "$out.part" "$out" && echo "$out"
}

# dvd_author DIR XML: runs dvdauthor on the XML text with DIR as its destination.
dvd_author() {
    local dir=$1 xml=$2
    mkdir -p "$dir" || return 1
    printf '%s\n' "$xml" >"$dir.xml"
    VIDEO_FORMAT=NTSC dvdauthor -x "$dir.xml" >"$dir.dvdauthor.log" 2>&1 ||
        { tail -n 5 "$dir.dvdauthor.log" >&2; return 1; }
    mkdir -p "$dir/AUDIO_TS"
}

dvd_make() {
    local kind=$1 dir=$2 clip menu noise xml i
    case $kind in
        chapters)
            clip=$(dvd_clip title 4) || return 1
            xml="<dvdauthor dest=\"$dir\"><vmgm /><titleset><titles><video format=\"ntsc\" />
<pgc><vob file=\"$clip\" chapters=\"0,0:01,0:02,0:03\" /></pgc></titles></titleset></dvdauthor>"
            ;;
        menu)
            clip=$(dvd_clip title 4) && menu=$(dvd_clip menu 2 "negate") || return 1
            xml="<dvdauthor dest=\"$dir\"><vmgm><menus><video format=\"ntsc\" />
<pgc entry=\"title\"><vob file=\"$menu\" /><post>jump title 1;</post></pgc></menus></vmgm>
<titleset><titles><video format=\"ntsc\" /><pgc><vob file=\"$clip\" /></pgc></titles></titleset>
<titleset><titles><video format=\"ntsc\" /><pgc><vob file=\"$menu\" chapters=\"0,0:01\" />
<vob file=\"$clip\" /></pgc></titles></titleset></dvdauthor>"
            ;;
        spanning)
            # dvdauthor starts a new VOB file every 1 GiB: 9 copies of 150 s of noise (about 124 MB each,
            # each under a name of its own, since dvdauthor reads a file named twice only once). Each VOB
            # starts a chapter, and libdvdread takes at most 99 of them.
            noise=$(dvd_clip noise150 150 "noise=alls=100:allf=t") || return 1
            mkdir -p "$dir.parts" || return 1
            xml="<dvdauthor dest=\"$dir\"><vmgm /><titleset><titles><video format=\"ntsc\" /><pgc>"
            for i in $(seq 1 9); do
                ln -sf "$noise" "$dir.parts/$i.mpg" || return 1
                xml+="<vob file=\"$dir.parts/$i.mpg\" />"
            done
            xml+="</pgc></titles></titleset></dvdauthor>"
            ;;
        *) echo "dvd_make: no such kind $kind" >&2; return 1 ;;
    esac
    dvd_author "$dir" "$xml"
}
