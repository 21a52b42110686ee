// SPDX-License-Identifier: MIT
// fake-firmware: runs an AArch64 EFI application on a scriptable fake UEFI firmware, as
// a Linux program (under qemu-aarch64 on other machines). See --help.
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include "dynamic_patch.h"
#include "firmware.h"
#include "guarded_memory.h"
#include "input_file.h"
#include "names.h"
#include "pe_image.h"
#include "record.h"
#include "scenario.h"

namespace {

// Drives one run from command line to exit code. The scenario is parsed, the record is set up, and
// the image file is read, checked, mapped, optionally patched, protected and entered, each step
// relying on what the one before left in g_image. That state is global because the signal handlers
// get no argument that could carry it. After the run the image's memory is compared with a copy
// taken before it, and the results go out as events. Apart from help, which returns, the paths
// here leave through end_run, so a record opened on the way still gets its final name.
LoadedImage g_image;
unsigned g_timeout_seconds;

// With the image at 0x10000000, address 0x10001234 gives "image RVA 0x1234, " followed by what
// describe_address says; outside the image only the latter is returned.
std::string where(uintptr_t address) {
    std::string place = describe_address(address);
    if (g_image.contains(address)) {
        place = "image RVA " + hex(address - reinterpret_cast<uintptr_t>(g_image.base)) + ", " + place;
    }
    return place;
}

// The five named signals are the ones install_signal_handlers routes to on_fault, so one added
// there needs a case here.
const char* signal_name(int number) {
    switch (number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGTRAP: return "SIGTRAP";
    default: return "a signal";
    }
}

// A fault can only come from the image or from a service reading what the image handed
// it; neither happens inside the C library, so building the message here is safe enough.
void on_fault(int number, siginfo_t* info, void* context) {
    uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    uintptr_t pc = static_cast<ucontext_t*>(context)->uc_mcontext.pc;
    std::string pc_place = g_image.contains(pc) ? where(pc) : "in the fake firmware";
    say(std::string("the image faulted: ") + signal_name(number) + " at address " + hex(address) +
        " (" + where(address) + "), pc " + hex(pc) + " (" + pc_place + ")");
    Event("fault")
        .field("signal", signal_name(number))
        .field("address", address)
        .field("where", where(address))
        .field("pc", pc)
        .field("pc_where", pc_place)
        .emit();
    // Returning from the handler would run the faulting instruction again; end_run leaves the
    // process instead.
    end_run(exit_fault);
}

void on_alarm(int) {
    say("the image did not end within " + std::to_string(g_timeout_seconds) + " seconds");
    Event("timeout").field("seconds", g_timeout_seconds).emit();
    end_run(exit_timeout);
}

void install_signal_handlers(unsigned timeout_seconds) {
    // Faults are handled on a stack of their own, so that an image which has overrun the normal
    // stack can still be reported. It is static because the handlers use it long after this
    // function has returned.
    static char alternate_stack[64 * 1024];
    stack_t stack = {};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    sigaltstack(&stack, nullptr);

    struct sigaction fault = {};
    fault.sa_sigaction = on_fault;
    fault.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) {
        sigaction(number, &fault, nullptr);
    }
    struct sigaction alarm_action = {};
    alarm_action.sa_handler = on_alarm;
    sigaction(SIGALRM, &alarm_action, nullptr);
    // Stored before the alarm is armed, as on_alarm reads it for its message.
    g_timeout_seconds = timeout_seconds;
    alarm(timeout_seconds);
}

[[noreturn]] void fail(const std::string& message) {
    say(message);
    end_run(exit_usage);
}

// No exception may unwind through the image's frames, which have no unwind tables, nor
// end the run with an abort: whatever escapes (in practice only std::bad_alloc) ends it
// with one line.
[[noreturn]] void on_uncaught_exception() {
    const char* what = "an unexpected C++ exception";
    try {
        // Rethrowing inside the try block is how the type of the escaped exception is found; both
        // outcomes are caught right here.
        std::rethrow_exception(std::current_exception());
    } catch (const std::bad_alloc&) {
        what = "out of memory";
    } catch (...) {
    }
    say(std::string("stopped: ") + what);
    end_run(exit_usage);
}

// The image's readable memory, 8 bytes at a time: headers and sections.
template <typename Visit>
void for_each_word(const LoadedImage& image, Visit visit) {
    for (uint32_t rva = 0; rva + 8 <= image.headers_size; rva += 8) {
        visit(rva);
    }
    for (const ImageSection& section : image.sections) {
        // A tail shorter than 8 bytes is not visited: a section of 20 bytes gives offsets 0 and 8,
        // since 16 + 8 is past its end. The sums cannot wrap, because check_image keeps each
        // section within SizeOfImage.
        for (uint32_t rva = section.rva; rva + 8 <= section.rva + section.size; rva += 8) {
            visit(rva);
        }
    }
}

// Copies the bytes because a watched RVA need not be a multiple of 8.
uint64_t word_at(const uint8_t* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

}  // namespace

int main(int argc, char** argv) {
    std::set_terminate(on_uncaught_exception);
    Scenario scenario;
    std::string error;
    switch (parse_scenario(argc, argv, scenario, error)) {
    case ParseResult::help:
        print_help();
        return exit_ok;
    case ParseResult::error:
        fail(error);
    case ParseResult::run:
        break;
    }
    if (scenario.record_fd >= 0 && !use_record_descriptor(scenario.record_fd, error)) {
        fail(error);
    }
    if (!scenario.record_path.empty() && !open_record(scenario.record_path, error)) {
        fail(error);
    }

    std::vector<uint8_t> file;
    if (!read_input_file(scenario.image_path, largest_image_file, file, error)) {
        // The hint is added only when the name does not exist; a file that is there but was
        // refused or unreadable keeps the plain message.
        bool missing = access(scenario.image_path.c_str(), F_OK) != 0 && errno == ENOENT;
        fail(error + (missing ? " (run make to build the image)" : ""));
    }
    if (!check_image(file, g_image, error)) {
        fail(scenario.image_path + " is not an AArch64 EFI application this firmware loads: " + error);
    }
    if (!map_image(file, scenario.base, g_image, error)) {
        fail(error);
    }
    // Patching belongs between map_image and protect_image, while the whole image is still
    // writable. An RVA given on the command line wins over one looked up in the ELF file.
    if (scenario.dynamic_set) {
        uint64_t dynamic_rva = scenario.dynamic_rva;
        if (!scenario.dynamic_rva_set) {
            if (scenario.elf_path.empty()) {
                fail("--dynamic needs the dynamic table's place: give --dynamic-rva or --elf");
            }
            if (!find_dynamic_rva(scenario.elf_path, g_image, dynamic_rva, error)) {
                fail(error);
            }
        }
        if (!patch_dynamic_table(scenario, dynamic_rva, g_image, error)) {
            fail(error);
        }
        Event("dynamic").field("rva", dynamic_rva).field("entries", scenario.dynamic.size()).emit();
    } else if (!scenario.relocations.empty()) {
        fail("--rela needs --dynamic, the entries that point the image at the records");
    }
    for (uint64_t rva : scenario.watches) {
        if (rva > g_image.headers_size - 8 && g_image.section_of(rva, 8) == nullptr) {
            fail("--watch " + hex(rva) + " is not in the image's headers or sections");
        }
    }
    // Taken after patching, so that patched entries do not show up as changes made by the image,
    // and before protect_image, which makes the gaps between sections unreadable.
    std::vector<uint8_t> before(g_image.base, g_image.base + g_image.image_size);
    if (!protect_image(g_image, error)) {
        fail(error);
    }
    build_firmware(scenario, g_image);

    Event("load")
        .field("base", reinterpret_cast<uintptr_t>(g_image.base))
        .field("entry", reinterpret_cast<uintptr_t>(g_image.base) + g_image.entry_rva)
        .field("size", g_image.image_size)
        .field("revision", scenario.revision)
        .emit();
    // Installed only now, so that the time limit covers the run and not the loading.
    install_signal_handlers(scenario.timeout_seconds);
    RunOutcome outcome = run_image(g_image);
    // Without this the timer could still fire while the results are written and turn a finished
    // run into a timeout.
    alarm(0);
    check_after_run(outcome);

    for (uint64_t rva : scenario.watches) {
        uint64_t value = word_at(g_image.base + rva);
        Event("word")
            .field("rva", rva)
            .field("value", value)
            .field("value_minus_base", value - reinterpret_cast<uintptr_t>(g_image.base))
            .emit();
    }
    std::string changed = "[";
    for_each_word(g_image, [&](uint32_t rva) {
        if (word_at(g_image.base + rva) != word_at(before.data() + rva)) {
            // A size above 1 means that an entry already follows the bracket, so changes at RVAs
            // 16 and 4096 end up as [16, 4096].
            changed += (changed.size() > 1 ? ", " : "") + std::to_string(rva);
        }
    });
    Event("changed").raw("rvas", changed + "]").emit();

    Event end("end");
    end.field("how", outcome.exit_called ? "exit" : "return");
    // When Exit was called its status is the one that counts, even if Exit came back and the entry
    // point then returned another; that second status is kept in "returned".
    end.field("status", outcome.exit_called ? outcome.exit_status : outcome.returned_status);
    if (outcome.returned) {
        end.field("returned", outcome.returned_status);
    }
    end.field("violations", violation_count()).emit();

    if (!scenario.quiet) {
        if (outcome.exit_called && outcome.returned) {
            say("the image called Exit with " + status_name(outcome.exit_status) +
                "; Exit returned, and the entry point returned " + status_name(outcome.returned_status));
        } else if (outcome.exit_called) {
            say("the image called Exit with " + status_name(outcome.exit_status));
        } else {
            say("the entry point returned " + status_name(outcome.returned_status) +
                " without calling Exit");
        }
    }
    // The exit code depends on broken rules alone: an image that ends with an error status but
    // breaks none still gives exit_ok.
    end_run(violation_count() == 0 ? exit_ok : exit_violation);
}
