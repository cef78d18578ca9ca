/*
 * Builds one image on the caller's thread by running stages in a fixed order over the state of a
 * single object. The master image is extracted under a working name, grown, booted twice, filled
 * from the host, booted a third time and given its receipt, then renamed and, if asked, written to
 * a card. Failures become an exception pointer that is reported, passed to the callback and
 * returned; an unavailable master image is rethrown instead. Changes to the host are registered as
 * undo actions for an interrupt, and the final block withdraws and performs them itself.
 */
#include "pipeline/installation.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "archive/image_file.hpp"
#include "content/collection.hpp"
#include "content/content.hpp"
#include "content/homepage.hpp"
#include "guest/corvelle.hpp"
#include "guest/qemu.hpp"
#include "guest/running_instance.hpp"
#include "host/invoking_user.hpp"
#include "host/mount.hpp"
#include "host/partition_table.hpp"
#include "host/sleep.hpp"
#include "host/sysreq.hpp"
#include "host/writer/etcher.hpp"
#include "pipeline/build_receipt.hpp"
#include "pipeline/corvelle_build.hpp"
#include "pipeline/preflight.hpp"
#include "pipeline/user_inputs.hpp"
#include "receipt/receipt.hpp"
#include "transfer/download.hpp"
#include "util/files.hpp"
#include "util/humanize.hpp"
#include "util/platform.hpp"
#include "util/restorations.hpp"
#include "util/settings.hpp"
#include "util/temp_file.hpp"
#include "util/text.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

std::string binary_size(double size) {
    return human_readable_size(size, true);
}

// Rethrows the stored exception because that is the portable way to get at its type. `error` must
// not be null: rethrowing a null pointer is undefined.
std::string message_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The kind and text of the failure being handled; C++ keeps no record of
// where it was raised.
std::string current_trace(const std::exception_ptr& error) {
    std::string kind = "unknown exception";
#if defined(__GNUG__)
    // The runtime is asked about the exception being handled at this moment, not about `error`, so
    // the call has to come from inside the catch block that captured it, as both calls in run()
    // do.
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        int status = 0;
        char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        kind = status == 0 && name != nullptr ? name : type->name();
        // The demangler returns a malloc'ed buffer, which needs free() and not delete. `kind`
        // holds its own copy by now, and freeing null after a failed demangling does nothing.
        std::free(name);
    }
#endif
    return fmt::format("{}: {}", kind, message_of(error));
}

// Local time down to the second, with zero-padded fields from year to second, so that sorting
// default names by text also sorts them by time.
std::string default_base_name() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("hotspot-{:%Y_%m_%d-%H_%M_%S}", local);
}

// A code missing from the settings' list comes back unchanged, so an unlisted language shows its
// code as its name and does not fail the build.
std::string language_name(const std::string& code) {
    for (const auto& [lang, name] : settings().hotspot_languages) {
        if (lang == code) {
            return name;
        }
    }
    return code;
}

// These strings are the keys that pair each restorations::add with its later remove; sharing the
// constants keeps the two from drifting apart.
const std::string kSleepRestoration = "system sleep policy";
const std::string kOwnerRestoration = "the build folder's owner";
const std::string kLoopModeRestoration = "loop device mode";

// One build: the stages as short methods over the state they share.
class Installation {
  public:
    // cancel_ binds to the caller's event or to the private one. This relies on own_cancel_ being
    // declared before cancel_, since members are initialised in declaration order and the private
    // event must exist before it is dereferenced.
    explicit Installation(const InstallationArgs& args)
        : args_(args),
          log_(args.logger),
          own_cancel_(args.cancel_event != nullptr ? nullptr : std::make_unique<CancelEvent>()),
          cancel_(args.cancel_event != nullptr ? *args.cancel_event : *own_cancel_),
          data_access_(args.data_access ? args.data_access
                                        : std::shared_ptr(data_partition_access(
                                              args.mount_way, args.pauses.before_unmount))) {
        // Thrown from the constructor, so it reaches the caller of run_installation as an
        // exception and not as the returned pointer. No stage has run by then.
        if (log_ == nullptr) {
            throw std::invalid_argument("run_installation needs a logger");
        }
    }

    std::exception_ptr run();

  private:
    void pause(std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }

    void init_stage();
    void check_requirements();
    void check_user_files();
    void prepare_image_paths();
    void prepare_loop_device();
    void prepare_options();
    void dump_configuration();
    void master_stage();
    void download_stage();
    void check_edupi_resources();
    void setup_stage();
    void copy_stage();
    void on_data_partition(const std::function<void(const MountedPartition&)>& body);
    void fill_data_partition(const MountedPartition& mounted);
    void move_stage();
    void receipt_stage();
    void write_side_receipt();
    void rename_to_final();
    void write_stage();
    void report_failure(const std::exception_ptr& error, const std::string& trace);
    void final_block();

    // An empty card name counts as no card. write_stage dereferences args_.sd_card without a check
    // of its own, so it may run only when this is true.
    bool has_sd_card() const { return args_.sd_card && !args_.sd_card->empty(); }
    // The size of the finished image: the emulator's disk keeps a tail past
    // it that no partition may reach, or the image would not fit its card.
    std::uint64_t final_disk_size() const {
        return args_.shrink_to ? std::min(*args_.shrink_to, args_.size) : args_.size;
    }

    // A reference, not a copy: the caller's arguments must stay alive until run() has returned.
    const InstallationArgs& args_;
    Logger* log_;
    std::unique_ptr<CancelEvent> own_cancel_;
    CancelEvent& cancel_;
    // The host's way to the data partition, or the test's.
    std::shared_ptr<DataPartitionAccess> data_access_;

    fs::path cache_folder_;
    // Shared with the interrupt's undo action, which may outlive this build.
    std::shared_ptr<SleepReference> sleep_reference_;
    // Set only when prepare_loop_device changed a mode; empty tells final_block that there is
    // nothing to put back.
    std::optional<std::pair<std::string, std::string>> loop_mode_;  // device, previous mode
    fs::path building_;
    fs::path final_;
    fs::path error_;
    ContentRecord master_;
    BuildOptions options_;
    ExtraVars extra_vars_;
    std::vector<std::string> secret_keys_;
    fs::path homepage_;
    Collection collection_;
    // Empty when the master's record gives no root partition size. Formatting and both later
    // mounts receive this same value, so they agree on where the partition lies.
    std::optional<PartitionRange> data_range_;
    // Created in setup_stage and used again in move_stage, so the two must run in that order
    // within one build.
    std::unique_ptr<Emulator> emulator_;
    // Filled in receipt_stage and kept, because the copy beside the image is written later, once
    // the image has its final name.
    Receipt receipt_;
};

// Two try blocks split the work at `built`. A failure in the first moves the partial image to its
// error name; a failure in the second leaves the image file where it is, so a failed card write
// does not cost the user a finished image.
std::exception_ptr Installation::run() {
    log_->start(has_sd_card());
    log_->stage("init");
    // Outside both try blocks on purpose: if the cache folder cannot be made, the exception leaves
    // run() before any undo action is registered or host setting changed.
    cache_folder_ = get_cache(args_.build_dir);
    // Added first, so that an interrupt runs it last: after the unmounts.
    restorations::add(kOwnerRestoration, [folder = fs::path(args_.build_dir)] {
        // The action holds its own copy of the path and is given no logger, so it depends on
        // neither the arguments nor the log when an interrupt runs it.
        return_to_invoking_user(folder, nullptr);
    });

    std::exception_ptr result;
    std::exception_ptr master_error;
    bool built = false;
    try {
        init_stage();
        master_stage();
        download_stage();
        setup_stage();
        copy_stage();
        move_stage();
        built = true;
    } catch (const MasterImageUnavailable&) {
        // No failure report for it: it ends the run once the final block ran.
        master_error = std::current_exception();
    } catch (...) {
        result = std::current_exception();
        report_failure(result, current_trace(result));
        // An early failure can come before building_ has a path or before the file is created; an
        // empty path does not exist either, so both cases skip the rename.
        if (fs::exists(building_)) {
            try {
                fs::rename(building_, error_);
            } catch (const std::exception& e) {
                // Logged and not thrown, so that `result` still carries the failure that stopped
                // the build.
                log_->err(e.what());
            }
        }
    }

    if (built) {
        try {
            // The rename has to come first: the side receipt and the card writer both work from
            // final_, which this build has not put in place before that.
            rename_to_final();
            write_side_receipt();
            if (has_sd_card()) {
                write_stage();
            }
            log_->complete();
        } catch (...) {
            result = std::current_exception();
            report_failure(result, current_trace(result));
        }
    }

    final_block();
    // Rethrown after the final block, so the host is already restored, but before the callback,
    // which is therefore not called for this kind of failure.
    if (master_error) {
        std::rethrow_exception(master_error);
    }
    if (args_.done_callback) {
        args_.done_callback(result);
    }
    return result;
}

void Installation::report_failure(const std::exception_ptr& error, const std::string& trace) {
    log_->failed(message_of(error));
    log_->detail(fmt::format("\n--- Exception Trace ---\n{}\n---", trace));
}

// The two checks come before the loop device mode is changed. The dump and the home page come
// after prepare_options, which fills the options and variables they read.
void Installation::init_stage() {
    log_->std("Preventing system from sleeping");
    sleep_reference_ = std::make_shared<SleepReference>(prevent_sleep(log_));
    restorations::add(kSleepRestoration, [reference = sleep_reference_] {
        restore_sleep_policy(*reference, nullptr);
    });
    check_requirements();
    check_user_files();
    prepare_image_paths();
    prepare_loop_device();
    prepare_options();
    dump_configuration();

    homepage_ =
        save_homepage(generate_homepage(log_, options_.name, options_.language, options_.content));
    log_->std(fmt::format("homepage saved to: {}", homepage_.string()));
}

void Installation::check_requirements() {
    log_->step("Check System Requirements");
    log_->std(fmt::format("Please read {} for details", settings().requirements_url));
    const auto missing = missing_host_requirements(args_.mount_way);
    if (!missing.empty()) {
        throw std::runtime_error(fmt::format(
            "Your system does not matches system requirements:\n{}", missing_text(missing)));
    }
}

void Installation::check_user_files() {
    log_->step("Ensure user files are present");
    for (const auto* user_file :
         {&args_.content.edupi_resources, &args_.favicon, &args_.logo, &args_.css}) {
        // Absent options pass, and so do remote ones, which cannot be looked up on the local disk.
        // A relative path is resolved against the working directory, not the build folder.
        if (*user_file && !isremote(**user_file) && !fs::exists(**user_file)) {
            throw std::invalid_argument(
                fmt::format("Specified file is not available ({})", **user_file));
        }
    }
}

void Installation::prepare_image_paths() {
    log_->step("Prepare Image file");
    // An empty file name is treated like an absent one. With the name "school" the build uses
    // school.BUILDING.img while working, school.img on success and school.ERROR.img after a failed
    // stage; all three share a folder, so the renames stay on one file system.
    const std::string base =
        args_.filename && !args_.filename->empty() ? *args_.filename : default_base_name();
    const fs::path build_dir(args_.build_dir);
    building_ = build_dir / (base + ".BUILDING.img");
    final_ = build_dir / (base + ".img");
    error_ = build_dir / (base + ".ERROR.img");
}

void Installation::prepare_loop_device() {
    const auto loop_device = data_access_->guess_next_device(log_);
    // With no device guessed, or one that is already writable, loop_mode_ stays empty and no undo
    // action is registered.
    if (loop_device && !can_write_on(*loop_device)) {
        log_->step(fmt::format("Change loop device mode ({})", *loop_device));
        // The return value is the mode before the change. It is stored first and then copied into
        // the undo action, which therefore does not refer back to this object.
        loop_mode_.emplace(*loop_device, allow_write_on(*loop_device, log_));
        restorations::add(kLoopModeRestoration, [device = *loop_device, mode = loop_mode_->second] {
            restore_mode(device, mode, nullptr);
        });
    }
}

void Installation::prepare_options() {
    master_ = get_content("hotspot_master_image");
    const auto& resources = args_.content.edupi_resources;
    if (resources && !isremote(*resources)) {
        log_->step("Copying EduPi resources into cache");
        const fs::path source(*resources);
        // Only the file name is kept, so a source /data/res.zip lands as res.zip directly in the
        // cache folder.
        const fs::path target = cache_folder_ / source.filename();
        // Resources kept in the cache folder already are that very file.
        std::error_code ec;
        // The error_code form returns false when the target does not exist yet, which leads to the
        // copy. A true result must skip it, since copying a file onto itself fails.
        if (!fs::equivalent(source, target, ec)) {
            fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        }
    }

    options_.name = args_.name;
    options_.timezone = args_.timezone;
    options_.wifi_country = resolve_wifi_country(args_.wifi_country, args_.timezone);
    options_.language = args_.language;
    options_.language_name = language_name(args_.language);
    options_.content = args_.content;
    options_.wifi_pwd = args_.wifi_pwd.value_or("");
    options_.admin_account = args_.admin_account;
    // The guest places the data partition for the finished image's size and
    // the host formats exactly that range.
    options_.disk_size = final_disk_size();
    if (master_.root_partition_size) {
        options_.root_partition_size = static_cast<std::uint64_t>(*master_.root_partition_size);
        // Computed for the finished size, not for the emulator's disk. With a size of 16 GiB and a
        // shrink to 15 GiB, final_disk_size() gives 15 GiB, so the range is worked out within what
        // remains after the shrink.
        data_range_ = get_start_offset(*options_.root_partition_size, final_disk_size());
    }
    // Must stay last: the variables are derived from options_ here, and a field set afterwards
    // would not reach the guest.
    std::tie(extra_vars_, secret_keys_) = build_extra_vars(options_);
}

void Installation::dump_configuration() {
    log_->step("Dumping Hotspot Configuration");
    // The full variables go to the guest; the log gets the result of public_extra_vars, which is
    // told the secret keys.
    std::string dump = dump_extra_vars(public_extra_vars(extra_vars_, secret_keys_));
    if (!dump.ends_with('\n')) {
        dump += '\n';  // raw output adds no line end: the next line starts on its own
    }
    log_->raw_std(dump);
}

void Installation::master_stage() {
    log_->stage("master");
    log_->step("Retrieving base image file");
    // Failure to get this file has its own exception type, so that run() can tell it from every
    // other failure and end without a report or callback.
    const RequestedFile base = download_content(master_, log_, args_.build_dir);
    if (!base.successful()) {
        const std::string message =
            fmt::format("Failed to download base image.\n{}", base.error_message());
        log_->err(message);
        throw MasterImageUnavailable(message);
    }
    // The ZIP master keeps its words; another form is named as it is.
    const bool zipped = image_form(master_.name) == ImageForm::zip;
    if (base.found()) {
        log_->std(zipped
                      ? std::string("Reusing already downloaded base image ZIP file")
                      : fmt::format("Reusing already downloaded base image file {}", master_.name));
    }
    log_->progress(0.5);

    // A raw image, an .img.xz or a ZIP: each is written sparse, checked
    // against the list's SHA-256 of the image where it gives one.
    log_->step(zipped ? std::string("Extracting base image from ZIP file")
                      : fmt::format("Extracting base image from {}", master_.name));
    extract_image(base.fpath, building_, image_member_name(master_.name), master_.extract_sha256,
                  &cancel_);
    log_->std(fmt::format("Extraction complete: {}", building_.string()));
    log_->progress(0.9);

    // Checked ahead of the mount test, so that a missing file is reported as such and not as a
    // mount problem.
    if (!fs::exists(building_)) {
        throw std::runtime_error(fmt::format("image path does not exists: {}", building_.string()));
    }
    log_->step("Testing mount procedure");
    // The master as it is: its own size, not yet the finished image's.
    std::optional<PartitionRange> master_range;
    // Without a root partition size the range stays empty and the mount test runs without one.
    if (options_.root_partition_size) {
        master_range = data_partition_range(building_, *options_.root_partition_size);
    }
    // Done before the content downloads and the boots, so a host that cannot mount the partition
    // is found out before that long work starts.
    if (!test_mount_procedure(*data_access_, building_, log_, true, master_range)) {
        throw std::invalid_argument("thorough mount procedure failed");
    }
}

void Installation::download_stage() {
    // Kept in a member because copy_stage processes the same collection and receipt_stage lists
    // it.
    collection_ = get_collection(args_.content);

    log_->stage("download");
    log_->step("Starting all content downloads");
    const auto contents = get_all_contents_for(collection_, log_);
    double total = 0;
    for (const auto& content : contents) {
        // Progress is weighted by archive size: archives of 300 and 100 MB move it to 300 of 400,
        // then to 400 of 400. Reused files count in full too.
        total += static_cast<double>(content.archive_size);
    }
    double retrieved = 0;
    for (const auto& content : contents) {
        log_->step(fmt::format("Retrieving {} ({})", content.name,
                               binary_size(static_cast<double>(content.archive_size))));
        const RequestedFile file = download_content(content, log_, args_.build_dir);
        if (!file.successful()) {
            log_->err(fmt::format("Error downloading {} to {}\n{}", content.url,
                                  file.fpath.string(), file.error_message()));
            if (file.exception) {
                // Rethrowing the original exception keeps its type, which current_trace then names
                // in the report.
                std::rethrow_exception(file.exception);
            }
            // Every failed download carries its cause; should one come without,
            // the build still says what failed.
            throw std::runtime_error(fmt::format("Failed to download {}", content.name));
        }
        if (file.found()) {
            log_->std(fmt::format("Reusing already downloaded {}", file.fpath.string()));
        } else {
            log_->std(
                fmt::format("Saved `{}` successfuly: {}", content.name,
                            binary_size(static_cast<double>(file.downloaded_size.value_or(0)))));
        }
        retrieved += static_cast<double>(content.archive_size);
        log_->progress(retrieved, total);
    }
    // Follows the loop because it opens the archive in the cache, where the downloads or
    // prepare_options have put it by now.
    check_edupi_resources();
}

void Installation::check_edupi_resources() {
    const auto& resources = args_.content.edupi_resources;
    if (!resources) {
        return;
    }
    log_->step("Verifying EduPi resources file names");
    const fs::path archive = get_content_cache(get_alien_content(*resources), cache_folder_, true);
    const auto [compatible, fnames] = ensure_zip_exfat_compatible(archive);
    if (!compatible) {
        std::string chars;
        for (const char c : EXFAT_FORBIDDEN_CHARS) {
            // The separator is skipped for the first character, so the list reads as characters
            // parted by single spaces.
            chars += (chars.empty() ? "" : " ") + std::string(1, c);
        }
        throw std::invalid_argument(fmt::format(
            "Your EduPi resources archive is incorrect.\nIt should be a ZIP file of a root folder "
            "in which all files have exfat-compatible names (no {})\n... {}",
            chars, fmt::join(fnames, "\n... ")));
    }
    log_->std("EduPi resources archive OK");
}

void Installation::setup_stage() {
    log_->stage("setup");
    log_->step("Preparing qemu VM");
    fs::path kernel = settings().vexpress_boot_kernel;
    fs::path dtb = settings().vexpress_boot_dtb;
    // A boot folder replaces the kernel and the device tree together, so a kernel is not paired
    // with the other set's tree.
    if (args_.boot_folder) {
        kernel = *args_.boot_folder / "zImage";
        dtb = *args_.boot_folder / "vexpress-v2p-ca15_a7.dtb";
    }
    // The guest's host key is pinned in memory: one emulator serves all boots.
    emulator_ = std::make_unique<Emulator>(kernel, dtb, building_, log_, args_.qemu_ram);
    // Positional: time limit, settle pause, SSH back-off. The order must match the fields of the
    // emulator's timings.
    emulator_->timings = {args_.pauses.guest_timeout, args_.pauses.guest_settle,
                          args_.pauses.guest_ssh_backoff};
    if (args_.emulator_program) {
        emulator_->set_emulator_program(*args_.emulator_program);
    }

    const std::uint64_t current = emulator_->get_image_size();
    log_->step(fmt::format("Resizing image file from {} to {}",
                           binary_size(static_cast<double>(current)),
                           binary_size(static_cast<double>(args_.size))));
    // This stage only grows the image: cutting it here could cut off partitions of the master. An
    // equal size passes.
    if (args_.size < current) {
        log_->err("cannot decrease image size");
        throw std::invalid_argument("cannot decrease image size");
    }
    // Grown to the full args_.size even when a shrink is asked for; the partitions are laid out
    // for the smaller size, and move_stage cuts the tail.
    emulator_->resize_image(args_.size);

    log_->step("Starting-up VM (first-time)");
    RunningInstance(*emulator_, cancel_).within([&](RunningInstance& machine) {
        log_->step("Copy corvelle");
        // Clears any earlier copy, so that files no longer in the host's folder do not linger
        // among the new ones.
        machine.exec_cmd(shell_command({"sudo", "/bin/rm", "-rf", CORVELLE_PATH}));
        machine.put_dir(settings().corvelle_path, CORVELLE_PATH);
        log_->step("Run corvelle for `resize`");
        // The qualification is needed: inside the class, plain `run` finds the member function,
        // which hides the free one.
        hotspot::run(machine, log_, {"resize"}, extra_vars_, secret_keys_);
    });

    log_->step("Starting-up VM (second-time)");
    const Branding branding{args_.logo, args_.favicon, args_.css};
    RunningInstance(*emulator_, cancel_).within([&](RunningInstance& machine) {
        log_->step("Run corvelle phase I");
        run_phase_one(machine, log_, extra_vars_, secret_keys_, homepage_, branding);
    });
    pause(args_.pauses.after_second_boot);
}

void Installation::copy_stage() {
    log_->stage("copy");
    log_->step("Formating data partition on host");
    // Runs between the second and third boot, so host and guest take turns on the image file.
    // Formatting comes before the mount and uses the same range.
    data_access_->format(building_, log_, data_range_);
    log_->step("Mounting data partition on host");
    on_data_partition([this](const MountedPartition& mounted) { fill_data_partition(mounted); });
}

// Mounts the data partition for `body`, then unmounts it; when `body` fails,
// the unmount's own failure is only logged, so the first failure is the one
// reported.
void Installation::on_data_partition(const std::function<void(const MountedPartition&)>& body) {
    const MountedPartition mounted = data_access_->mount(building_, log_, data_range_);
    try {
        // `body` may throw; the handler below then unmounts before the exception travels on, so
        // the image is not left attached to the host on that path.
        body(mounted);
    } catch (...) {
        try {
            data_access_->unmount(mounted.mount_point, mounted.device, log_);
        } catch (const std::exception& e) {
            log_->err(e.what());
        }
        // The inner handler has finished by now, so this rethrows the body's exception and not one
        // from the unmount.
        throw;
    }
    pause(args_.pauses.around_unmount);
    log_->step("Unmounting data partition");
    // After a successful `body`, an unmount failure is not swallowed: it propagates and fails the
    // build, as the written data may not have reached the image.
    data_access_->unmount(mounted.mount_point, mounted.device, log_);
    pause(args_.pauses.around_unmount);
}

void Installation::fill_data_partition(const MountedPartition& mounted) {
    log_->step("Processing downloaded content onto data partition");
    double total = 0;
    for (const auto& content : get_all_contents_for(collection_, log_)) {
        // Weighted by unpacked size here, unlike the download stage, since this is the amount
        // written to the partition.
        total += content.expanded_size;
    }
    double processed = 0;
    for (const auto& category : collection_) {
        log_->step(fmt::format("Processing {}", category.label));
        // Each category brings its own function and arguments, so this loop needs no knowledge of
        // content kinds. Progress moves once a whole category is done.
        category.actions(cache_folder_, mounted.mount_point, log_, category.args);
        for (const auto& content : category.contents(category.args, log_)) {
            processed += content.expanded_size;
        }
        log_->progress(processed, total);
    }
}

void Installation::move_stage() {
    log_->stage("move");
    log_->step("Starting-up VM (third-time)");
    RunningInstance(*emulator_, cancel_).within([&](RunningInstance& machine) {
        log_->step("Run corvelle phase II");
        run_phase_two(machine, log_, extra_vars_, secret_keys_);
    });
    if (args_.shrink_to) {
        // Waits until phase II is over, because the guest still uses the image at its larger size
        // until then.
        emulator_->resize_image(*args_.shrink_to, true);
    }
    // Placed after the resize so that it examines the image at its final length.
    ensure_partitions_inside(building_);
    receipt_stage();
    log_->succ("Image creation successful.");
    pause(args_.pauses.after_creation);
}

// The receipt lists the data partition as the guest left it: its second
// phase moves the content into the services' folders.
void Installation::receipt_stage() {
    log_->step("Writing the build receipt");
    // One flag for the three files: any of them being set counts as branding.
    const bool branding = args_.logo || args_.favicon || args_.css;
    receipt_ = make_receipt(options_, master_, collection_, branding, log_);
    // The file still has its working name at this point, so the name is taken from final_, which
    // the user will see.
    receipt_.image_name = final_.filename().string();
    on_data_partition([this](const MountedPartition& mounted) {
        put_receipt_on_partition(receipt_, mounted.mount_point, log_);
    });
}

void Installation::write_side_receipt() {
    log_->step("Computing the image's SHA-256");
    // Needs the renamed image, and one that no longer changes: the checksum covers the receipt
    // already put on its data partition, so a later write to the image would make it wrong.
    write_receipt_beside(receipt_, final_, log_);
}

void Installation::rename_to_final() {
    constexpr int kAttempts = 4;
    for (int failures = 0;;) {
        try {
            fs::rename(building_, final_);
            break;
        } catch (const std::exception& e) {
            log_->err(e.what());
            // Four tries with growing waits: at the default back-off of 5 seconds they are 5, 10
            // and 15 seconds, and the fourth failure is rethrown. The image then keeps its working
            // name.
            if (++failures == kAttempts) {
                throw;
            }
            pause(args_.pauses.rename_backoff * failures);
        }
    }
    log_->std(fmt::format("Renamed image file to {}", final_.string()));
}

void Installation::write_stage() {
    log_->stage("write");
    log_->step(fmt::format("Writting image to SD-card ({})", *args_.sd_card));
    try {
        auto writer = std::make_shared<EtcherWriterThread>(final_.string(), *args_.sd_card, log_,
                                                           args_.mount_way);
        // Registered before the start, so that a cancellation can find the thread from its first
        // moment; every way out of the block below unregisters it again.
        cancel_.register_thread(writer);
        try {
            writer->start();
            writer->join();
        } catch (...) {
            cancel_.unregister_thread();
            throw;
        }
        log_->std("not alive");
        cancel_.unregister_thread();
        // An exception does not cross from one thread to another by itself. The writer stores its
        // failure, and it is picked up here after the join.
        if (const auto failure = writer->exp()) {
            std::rethrow_exception(failure);
        }
        log_->std("Done writing and verifying.");
        pause(args_.pauses.after_write);
    } catch (...) {
        // The image file is complete whatever happened to the card, so the user is told that
        // first. All causes then become one general error.
        log_->succ("Image created successfuly.");
        log_->err(
            "Writing or verification of Image to your SD-card failed.\nPlease use a third party "
            "tool to flash your image onto your SD-card. See File menu for links to Etcher.");
        throw std::runtime_error("Failed to write Image to SD-card");
    }
}

// Runs whatever happened: a failure here is only logged, so that the summary
// and the callback still come.
void Installation::final_block() {
    // Made at every build's start; whatever the end, it has no use after it.
    if (!homepage_.empty()) {
        // homepage_ is empty when the build failed before saving the page. A failed removal is
        // logged and the clean-up goes on.
        if (const auto error = remove_temp_file(homepage_)) {
            log_->err(fmt::format("Cannot remove the temporary home page {}: {}",
                                  homepage_.string(), error.message()));
        }
        homepage_.clear();
    }
    try {
        if (sleep_reference_) {
            log_->std("Restoring system sleep policy");
            // The undo action is withdrawn before the policy is restored here, so that an
            // interrupt from now on does not restore it a second time. The loop device below
            // follows the same order.
            restorations::remove(kSleepRestoration);
            restore_sleep_policy(*sleep_reference_, log_);
        }
    } catch (const std::exception& e) {
        log_->err(e.what());
    }
    try {
        // In a try block of its own, so trouble with the sleep policy does not keep the loop
        // device from getting its mode back.
        if (loop_mode_) {
            const auto& [device, mode] = *loop_mode_;
            log_->step(fmt::format("Restoring loop device ({}) mode", device));
            restorations::remove(kLoopModeRestoration);
            restore_mode(device, mode, log_);
        }
    } catch (const std::exception& e) {
        log_->err(e.what());
    }
    // A build run with sudo leaves nothing in the user's folder that the
    // user cannot use or remove.
    restorations::remove(kOwnerRestoration);
    // Comes after every stage and clean-up step, so that files created late, such as the side
    // receipt, are covered as well.
    return_to_invoking_user(args_.build_dir, log_);
    log_->summary();
}

}  // namespace

std::optional<std::chrono::milliseconds> pause_override_from_environment() {
    const char* value = std::getenv("QUARN_HOTSPOT_PAUSE_MS");
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    const std::string text = value;
    // Nine digits at most, so the largest value, 999999999, fits even a 32-bit long and stol
    // cannot overflow. Signs, spaces and decimal points are refused; 0 is accepted and removes the
    // pauses.
    if (text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument(fmt::format(
            "QUARN_HOTSPOT_PAUSE_MS must be a whole number of milliseconds: '{}'", text));
    }
    return std::chrono::milliseconds(std::stol(text));
}

void apply_pause_override(InstallationArgs& args, std::chrono::milliseconds pause) {
    auto& p = args.pauses;
    // guest_timeout is left out because it is a limit, and a tiny one would make a guest's normal
    // silence look like a failure. rename_backoff is still multiplied: 10 ms gives waits of 10, 20
    // and 30 ms.
    p.after_second_boot = p.around_unmount = p.before_unmount = p.after_creation = p.after_write =
        p.rename_backoff = p.guest_settle = p.guest_ssh_backoff = pause;
}

std::exception_ptr run_installation(const InstallationArgs& args) {
    // The temporary object lives until run() has returned, which includes the callback, so `args`
    // need not outlive this call.
    return Installation(args).run();
}

}  // namespace hotspot
