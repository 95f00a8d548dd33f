// The run driver: reads the startup file and the options, checks them, builds
// and completes the tree, lays the image out and writes it. Each phase is one
// named function, called in order from run().
#include "driver/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apple/hybrid.h"
#include "apple/views.h"
#include "base/clock.h"
#include "base/diag.h"
#include "base/file_io.h"
#include "base/settings.h"
#include "boot/eltorito.h"
#include "boot/sunboot.h"
#include "driver/assemble.h"
#include "driver/checks.h"
#include "driver/options.h"
#include "driver/run_context.h"
#include "driver/startup.h"
#include "image/descriptors.h"
#include "image/extension_record.h"
#include "image/joliet.h"
#include "multisession/sector_access.h"
#include "multisession/session.h"
#include "rockridge/rock.h"
#include "tree/complete.h"
#include "tree/match.h"
#include "tree/name_index.h"
#include "tree/node.h"
#include "tree/scan.h"
#include "udf/dvd_layout.h"

namespace {

// What passes from one phase to the next: the settings, which option
// processing and its checks fill, the context every later phase works on,
// and the driver's own bookkeeping.
struct run_state {
    explicit run_state(run_settings& run) : settings(run), ctx(run) {}

    run_settings& settings;
    run_context ctx;
    int argc = 0;
    char** argv = nullptr;
    int first_pathspec = 0;  // argument index of the first pathspec
    bool command_line_pathspecs = false;
    std::optional<std::string> first_pathspec_text;
    FILE* path_list = nullptr;  // owned by the driver; may be standard input
    std::optional<pathspec_source> pathspecs;
    dir_item* root_self = nullptr;  // the root's "." entry, owned by the driver
    int inserted = 0;               // pathspecs inserted into the tree

    run_state(const run_state&) = delete;
    run_state& operator=(const run_state&) = delete;
    ~run_state() { close_path_list(); }
    void close_path_list() {
        if (path_list != nullptr && path_list != stdin) std::fclose(path_list);
        path_list = nullptr;
    }
};

// A descriptor from 0 to 2 left closed by the caller would be taken by the
// first file opened, and messages would go into the image: each closed one
// is opened on /dev/null first.
void open_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            // Nothing can be reported with the streams closed.
            if (opened >= 0) close(opened);
            throw fatal_exit{255};
        }
    }
}

void require_arguments(const run_state& run) {
    if (run.argc < 2) {
        warn(-1, "Missing pathspec.\n");
        usage_exit();
    }
}

// Only records what the options name: no file is opened before privilege is
// dropped.
void parse_command_line(run_state& run) {
    run.first_pathspec = parse_options(run.argc, run.argv, run.settings, run.ctx);
    run.command_line_pathspecs = run.first_pathspec < run.argc;
    set_version_args(run.ctx, version_name, run.argc, run.argv, run.first_pathspec);
}

// SOURCE_DATE_EPOCH fixes the instant every recorded date shows; a value
// that cannot be used ends the run before any file is touched.
void set_clock(run_state& run) { run.ctx.clock = clock_from_environment(); }

// The previous session's medium is opened while set-user-id privilege is
// still held: a drive may need it (a file the user names is opened with the
// user's own rights all the same). Every other file is opened after the drop.
void open_previous_session(run_state& run) {
    if (!run.settings.merge_image) return;
    const std::string& name = *run.settings.merge_image;
    run.ctx.multisession.source = open_old_session(name);
    if (run.ctx.multisession.source) return;
    // Without an error number the status must still say failure.
    int err = errno != 0 ? errno : -1;
    fatal(err, "Unable to open previous session image %s\n", name.c_str());
}

// Installed set-user-id or set-group-id, the program gives the privilege up
// for good before it opens any file the user names: the real ids become the
// effective and saved ones too. The supplementary groups stay: exec leaves
// them as the caller's own, so they grant nothing the user lacks.
void drop_privilege(run_state& run) {
    gid_t real_group = getgid();
    uid_t real_user = getuid();
    // The group goes first, while a set-user-id root may still change it.
    if (setresgid(real_group, real_group, real_group) != 0)
        fatal(-1, "Panic cannot set back effective gid.\n");
    if (setresuid(real_user, real_user, real_user) != 0) fatal(-1, "Panic cannot set back effective uid.\n");
    gid_t rg, eg, sg;
    uid_t ru, eu, su;
    if (getresgid(&rg, &eg, &sg) != 0 || rg != real_group || eg != real_group || sg != real_group)
        fatal(-1, "Panic cannot set back effective gid.\n");
    if (getresuid(&ru, &eu, &su) != 0 || ru != real_user || eu != real_user || su != real_user)
        fatal(-1, "Panic cannot set back effective uid.\n");
    // A user other than root must not be able to become root again.
    if (real_user != 0 && setuid(0) == 0) fatal(-1, "Panic cannot set back effective uid.\n");
    run.ctx.heap_start = reinterpret_cast<uintptr_t>(sbrk(0));
}

// The startup file comes before the options in effect, but is read only now:
// the texts the options set are left as they are.
void read_startup(run_state& run) {
    read_startup_file(run.argv[0], run.settings, run.ctx.identification_given);
}

// The list and sort files in command-line order, then the Sun boot images,
// which are checked and sized as soon as they are known.
void read_named_files(run_state& run) {
    for (const auto& [kind, name] : run.ctx.pattern_files) add_pattern_option(run.ctx, kind, name.c_str());
    apply_sun_boot_settings(run.ctx);
}

void print_verbose_version(run_state& run) {
    if (run.settings.verbose_level > 1)
        message("%s (%s-%s-%s)\n", version_name, host_cpu, host_vendor, host_os);
}

void open_path_list(run_state& run) {
    if (run.settings.path_list_name) {
        const std::string& name = *run.settings.path_list_name;
        run.path_list = name == "-" ? stdin : std::fopen(name.c_str(), "r");
        if (run.path_list == nullptr) fatal(-1, "Unable to open pathname list %s.\n", name.c_str());
        // Standard input is the user's own choice, a terminal included.
        if (run.path_list != stdin && !is_file_or_pipe(run.path_list))
            fatal(-1, "Can't read pathname list %s: not a regular file or a pipe\n", name.c_str());
    }
    run.pathspecs.emplace(run.argc, run.argv, run.first_pathspec, run.path_list);
}

void fetch_first_pathspec(run_state& run) {
    run.first_pathspec_text = run.pathspecs->next();
    if (!run.first_pathspec_text) {
        if (!run.settings.check_session && run.settings.stream_media_size == 0) {
            warn(-1, "Missing pathspec.\n");
            usage_exit();
        }
        return;
    }
    // A pathspec read from the path list must still be inserted later.
    if (!run.command_line_pathspecs && run.settings.stream_media_size == 0) run.pathspecs->deliver_again();
}

// With the Apple views, the scanner, the System Use builder and the Joliet
// names ask the Apple code about companion files and Finder data.
void connect_apple(run_state& run) {
    if (run.settings.apple_views) connect_apple_views(run.ctx, run.ctx.apple);
    connect_hfs_hybrid(run.ctx, run.ctx.hfs_hybrid, run.ctx.apple);
}

void build_extension_record(run_state& run) {
    // The scanner builds System Use bytes and rationalises status records
    // through these hooks; left null, the features stay off.
    if (run.settings.rock_ridge || run.settings.xa_records)
        run.ctx.scan_services.build_system_use = ::build_system_use;
    if (run.settings.rationalize_attributes) run.ctx.scan_services.rationalize_status = ::rationalize_status;
    if (!run.settings.rock_ridge) return;
    uint32_t length = 0;
    std::vector<uint8_t> sector =
        ::build_extension_record(rr_extension_id, rr_extension_descriptor, rr_extension_source, length);
    keep_extension_record(run.ctx, std::move(sector), length);
}

// -dvd-video: the scanner asks the DVD code for weights, the file data for
// the pads between the title-set files.
void set_dvd_video_hooks(run_state& run) {
    if (run.settings.dvd_video) ::set_dvd_video_hooks(run.ctx);
}

void prepare_first_source(run_state& run) {
    if (!run.first_pathspec_text) return;
    std::string source =
        pathspec_source_part(run.settings, *run.first_pathspec_text, run.settings.graft_points);
    if (run.settings.eltorito_options) set_catalog_source(run.ctx, source);
    // Its identity enters the directory cache, so that a link back to it is
    // seen as a loop.
    enter_source_identity(run.ctx, source);
}

// The output file, when it exists already, may lie inside a source tree:
// the scan is told its identity so that it leaves the file out.
void note_output_identity(run_state& run) {
    struct stat st;
    if (run.settings.output_name && stat(run.settings.output_name->c_str(), &st) == 0 && S_ISREG(st.st_mode))
        run.ctx.output_file = {true, st.st_dev, st.st_ino};
}

void create_root_self_item(run_state& run) {
    run.root_self = new_detached_item(run.ctx);
    run.root_self->parent_dir = nullptr;  // the root does not exist yet
}

// -C, with or without -M, places the new session at its second number; with
// -M the previous session's descriptor and root directory are read and
// tested for XA, AA and Rock Ridge signatures.
void read_previous_session(run_state& run) {
    multisession_state& ms = run.ctx.multisession;
    if (run.settings.session_params || run.settings.merge_image) read_session_numbers(run.ctx, ms);
    if (!run.settings.merge_image) return;
    read_previous_root(run.ctx, ms);
    run.ctx.relink_previous_session = [&ms] { relink_old_relocations(ms); };
}

void create_root_directory(run_state& run) {
    run.ctx.root_dir = create_root_dir(run.ctx, run.root_self);
    if (run.settings.apple_views && run.settings.root_info)
        read_root_info(run.ctx, run.ctx.apple, *run.settings.root_info, run.root_self, run.ctx.root_dir);
}

void graft_pathspec(run_state& run, const std::string& pathspec) {
    graft_dir(run.ctx, pathspec, run.settings.graft_points);
}

void insert_pathspecs(run_state& run) {
    if (run.settings.check_session) return;
    while (std::optional<std::string> pathspec = run.pathspecs->next()) {
        graft_pathspec(run, *pathspec);
        run.pathspecs->advance();
        ++run.inserted;
    }
}

void finish_pathspecs(run_state& run) {
    run.close_path_list();
    // The name lookups of the scan are done; completion reorders the lists.
    run.ctx.name_indexes.clear();
    require_pathnames(run.settings, run.inserted);
}

void merge_previous_session(run_state& run) {
    if (!run.settings.merge_image) return;
    ::merge_previous_session(run.ctx, run.ctx.multisession);
    // The new session writes its own boot catalog where the old one was.
    if (run.settings.eltorito_options) drop_previous_entry(run.ctx, run.settings.boot_catalog);
}

void release_apple_mapping(run_state&) {
    // With the Apple views, the type/creator mapping and magic data go here.
}

void hide_unused_relocation_directory(run_state& run) {
    if (run.ctx.reloc_dir && has_patterns(run.ctx, pattern_list::hide)) hide_empty_reloc_dir(run.ctx);
}

void add_boot_catalog_entry(run_state& run) {
    if (run.settings.eltorito_options) insert_boot_catalog(run.ctx);
}

void release_pattern_lists(run_state& run) { release_all_patterns(run.ctx); }

void complete_directories(run_state& run) {
    complete_tree(run.ctx, run.ctx.root_dir);
    // UDF shows exactly the Joliet view, so it needs the Joliet order too.
    if ((run.settings.joliet || run.settings.udf) && build_joliet_tree(run.ctx, run.ctx.root_dir) > 0)
        fatal(-1, "Joliet tree sort failed.\n");
}

void enter_root_dot_entry(run_state& run) {
    // The sorted root lists its "." first; from now on that entry stands for
    // the root.
    if (run.ctx.root_dir->entries) run.ctx.root_dir->self_item = run.ctx.root_dir->entries;
}

int lay_out_and_write_image(run_state& run) { return write_image(run.ctx); }

int run(int argc, char** argv) {
    run_settings settings;
    run_state run(settings);
    run.argc = argc;
    run.argv = argv;

    // Start-up: the options, the previous session's medium, the drop of any
    // set-id privilege, then the files the options and the startup file name,
    // and the checks.
    open_standard_descriptors();
    set_program_name(argc > 0 ? argv[0] : nullptr);
    require_arguments(run);
    parse_command_line(run);
    set_clock(run);
    open_previous_session(run);
    drop_privilege(run);
    read_startup(run);
    read_named_files(run);
    check_name_limits(run.settings);
    check_warnings(run.settings);
    check_charsets(run.settings, run.ctx.charsets);
    check_joliet_patterns(run.settings, run.ctx);
    check_apple_views(run.settings, run.ctx);
    check_rationalize(run.settings);
    print_verbose_version(run);
    check_multisession(run.settings);
    open_path_list(run);
    fetch_first_pathspec(run);
    check_stream_mode(run.settings);
    check_hybrid_disk(run.settings);
    connect_apple(run);
    build_extension_record(run);
    set_dvd_video_hooks(run);
    redirect_to_log_file(run.settings, argc, argv);

    // The tree: the root, the pathspecs, the previous session.
    prepare_first_source(run);
    note_output_identity(run);
    create_root_self_item(run);
    read_previous_session(run);
    create_root_directory(run);
    insert_pathspecs(run);
    finish_pathspecs(run);
    merge_previous_session(run);
    release_apple_mapping(run);
    hide_unused_relocation_directory(run);
    add_boot_catalog_entry(run);
    release_pattern_lists(run);

    // Completion, layout and writing.
    complete_directories(run);
    enter_root_dot_entry(run);
    return lay_out_and_write_image(run);
}

}  // namespace

void redirect_to_log_file(const run_settings& settings, int argc, char** argv) {
    if (!settings.log_name) return;
    const char* name = settings.log_name->c_str();
    FILE* log = std::fopen(name, "w");
    if (log == nullptr) fatal(-1, "can't open logfile: %s\n", name);
    std::fclose(log);
    message("re-directing all messages to %s\n", name);
    std::fflush(stderr);
    // Moving the descriptor keeps standard error usable should this fail,
    // so the message above is still seen.
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) fatal(-1, "can't open logfile: %s\n", name);
    if (fd != STDERR_FILENO) {
        if (dup2(fd, STDERR_FILENO) < 0) fatal(-1, "can't open logfile: %s\n", name);
        close(fd);
    }
    if (settings.verbose_level > 1) {
        for (int i = 0; i < argc; ++i) message("%s ", argv[i]);
        message("\n%s (%s-%s-%s)\n", version_name, host_cpu, host_vendor, host_os);
    }
}

void require_pathnames(const run_settings& settings, int inserted) {
    if (inserted == 0 && !settings.check_session && settings.stream_media_size == 0) {
        warn(-1, "No pathnames found.\n");
        usage_exit();
    }
}

int quarrow_main(int argc, char** argv) {
    int status;
    try {
        status = run(argc, argv);
    } catch (const fatal_exit& e) {
        status = e.status;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}
