/* A peer for KvTaskRunner in plain C11 on POSIX, written from docs/protocol.md alone: it creates
 * the two segments, starts the runner, takes every report, relays a text through the runner and
 * removes the segments on every way out. Section numbers in the comments are those of
 * docs/protocol.md.
 *
 *   kv_peer_c [-n INSTANCE] [-t TEXT|-] [-r REPORTS] RUNNER PROFILE
 *
 * TEXT (a file, or "-" for standard input) is relayed byte for byte, NUL bytes included.
 * Without a text, or with an empty one, one line end is sent: the stream cannot end without a
 * byte (4.2). Each report, and a last line about the end, go to REPORTS (default: standard error):
 *   report id="ID" exitCode=N lastTask=0|1
 *   end exitStatus=N readerClosed=0|1 slotEmpty=0|1      (or end signal=N ...)
 * Exit code: the runner's (128 + N when it was killed by signal N); 2 for a bad command line,
 * 125 when the run cannot be set up. SIGINT, SIGTERM and SIGHUP stop the run (6), and the peer
 * then ends by that signal.
 */

#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

/* Section 3: the control record. */
enum {
    CONTROL_SIZE = 296,
    CONTROL_MUTEX = 0,
    CONTROL_RECORD_TAKEN = 4,
    CONTROL_TASK_ID = 16,
    TASK_ID_CAPACITY = 260,
    CONTROL_EXIT_CODE = 276,
    CONTROL_RECORD_READY = 280,
    CONTROL_LAST_TASK = 292
};

/* Section 4: the output record. */
enum {
    OUTPUT_SIZE = 4040,
    OUTPUT_MUTEX = 0,
    OUTPUT_BLOCK_READY = 4,
    OUTPUT_DATA = 16,
    BLOCK_CAPACITY = 4000,
    OUTPUT_BLOCK_TAKEN = 4016,
    OUTPUT_FINISHED = 4028,
    OUTPUT_READER_CLOSED = 4029,
    OUTPUT_LENGTH = 4032
};

/* Section 2.2: the words of a condition, from its start. */
enum { ENTRY_LOCK = 0, COMMAND = 4, WAITER_COUNT = 8 };
enum { COMMAND_NONE = 0, COMMAND_ONE = 1, COMMAND_ALL = 2 };

/* Section 2: the words are shared with another process, so they must be lock-free atomics. */
_Static_assert(ATOMIC_INT_LOCK_FREE == 2, "32-bit atomics must be lock-free");
_Static_assert(sizeof(_Atomic uint32_t) == 4, "a word is 4 bytes");

/* How long one wait for a report, or for the slot, may take before the loop looks at the
 * runner and the input again; and how long a lock attempt spins before looking at the runner. */
static const int64_t STEP_MICROSECONDS = 20000;
static const int64_t PATIENCE_MICROSECONDS = 100000;
/* The runner's own 10 s for its tasks, and a margin. */
static const int64_t STOP_GRACE_MICROSECONDS = 15000000;

static volatile sig_atomic_t stop_signal = 0;

static void on_stop_signal(int signal_number) { stop_signal = signal_number; }

/* Everything that must be released on the way out. */
struct run {
    char control_name[512];
    char output_name[512];
    bool control_created;
    bool output_created;
    unsigned char* control;
    unsigned char* output;
    pid_t runner;
    bool runner_ended;
    int runner_status;
    FILE* reports;
};

enum outcome { DONE, NOT_YET, GAVE_UP };

static int64_t now_microseconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static void sleep_microseconds(long us) {
    struct timespec t = {us / 1000000, (us % 1000000) * 1000};
    nanosleep(&t, NULL);
}

/* Section 2: back off between looks at a word; sleeping is allowed and keeps the CPU free. */
struct backoff {
    unsigned rounds;
};

static void back_off(struct backoff* b) {
    if (b->rounds < 8) {
        sched_yield();
    } else {
        long us = 50L << (b->rounds < 13 ? b->rounds - 8 : 5); /* 50 us up to 1.6 ms */
        sleep_microseconds(us);
    }
    ++b->rounds;
}

static _Atomic uint32_t* word(unsigned char* record, size_t offset) {
    return (_Atomic uint32_t*)(void*)(record + offset);
}

static bool compare_exchange(_Atomic uint32_t* w, uint32_t expected, uint32_t desired,
                             uint32_t* seen) {
    uint32_t old = expected;
    bool done = atomic_compare_exchange_strong(w, &old, desired);
    if (seen != NULL) *seen = old;
    return done;
}

/* Plain fields, little-endian (section 3, 4). */
static int32_t read_i32(const unsigned char* p) {
    uint32_t v = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    return (int32_t)v;
}

static uint64_t read_u64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

static void write_u64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

/* Whether the runner still runs; reaps it once it has ended. */
static bool runner_running(struct run* r) {
    if (r->runner <= 0 || r->runner_ended) return false;
    pid_t got;
    do {
        got = waitpid(r->runner, &r->runner_status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == r->runner || (got < 0 && errno == ECHILD)) r->runner_ended = true;
    return !r->runner_ended;
}

/* Section 2.3: a deadline that passes only means "look at the runner"; the attempt is given up
 * when the run is over (the runner has exited) or being stopped. */
static bool keep_trying(struct run* r) { return stop_signal == 0 && runner_running(r); }

/* Section 2.1: lock with a deadline (INT64_MAX: none). */
static enum outcome lock_word(_Atomic uint32_t* w, int64_t deadline, struct run* r) {
    if (compare_exchange(w, 0, 1, NULL)) return DONE;
    struct backoff b = {0};
    int64_t look_at_runner = now_microseconds() + PATIENCE_MICROSECONDS;
    for (;;) {
        back_off(&b);
        if (compare_exchange(w, 0, 1, NULL)) return DONE;
        int64_t now = now_microseconds();
        if (now >= deadline) return NOT_YET;
        if (now >= look_at_runner) {
            if (!keep_trying(r)) return GAVE_UP;
            look_at_runner = now + PATIENCE_MICROSECONDS;
        }
    }
}

static bool try_lock_word(_Atomic uint32_t* w) { return compare_exchange(w, 0, 1, NULL); }

static void unlock_word(_Atomic uint32_t* w) { compare_exchange(w, 1, 0, NULL); }

/* Section 2.2, notify: called with the record's mutex held, which it keeps. */
static enum outcome notify_one(unsigned char* condition, struct run* r) {
    _Atomic uint32_t* entry = word(condition, ENTRY_LOCK);
    _Atomic uint32_t* command = word(condition, COMMAND);
    if (lock_word(entry, INT64_MAX, r) != DONE) return GAVE_UP;
    if (atomic_load(word(condition, WAITER_COUNT)) == 0) {
        unlock_word(entry);
        return DONE;
    }
    struct backoff b = {0};
    int64_t look_at_runner = now_microseconds() + PATIENCE_MICROSECONDS;
    while (!compare_exchange(command, COMMAND_NONE, COMMAND_ONE, NULL)) {
        back_off(&b);
        if (now_microseconds() >= look_at_runner) {
            if (!keep_trying(r)) {
                /* No command was set, so a waiter just goes on polling. */
                unlock_word(entry);
                return GAVE_UP;
            }
            look_at_runner = now_microseconds() + PATIENCE_MICROSECONDS;
        }
    }
    /* The entry lock stays held: the woken waiter unlocks it. */
    return DONE;
}

/* Section 2.2, timed wait: called with `mutex` held. DONE: woken; NOT_YET: timed out; both with
 * the mutex held again. GAVE_UP (2.3): the run is over or being stopped, the mutex is not held,
 * and the records are abandoned. */
static enum outcome timed_wait(unsigned char* condition, _Atomic uint32_t* mutex, int64_t deadline,
                               struct run* r) {
    _Atomic uint32_t* entry = word(condition, ENTRY_LOCK);
    _Atomic uint32_t* command = word(condition, COMMAND);
    _Atomic uint32_t* waiters = word(condition, WAITER_COUNT);

    /* Step 1. */
    enum outcome entered = lock_word(entry, deadline, r);
    if (entered == GAVE_UP) unlock_word(mutex);
    if (entered != DONE) return entered;
    /* Step 2. */
    atomic_fetch_add(waiters, 1);
    unlock_word(mutex);
    unlock_word(entry);

    bool timed_out = false;
    int64_t look_at_runner = now_microseconds() + PATIENCE_MICROSECONDS;
    for (;;) {
        /* Step 3. */
        struct backoff b = {0};
        while (atomic_load(command) == COMMAND_NONE) {
            back_off(&b);
            int64_t now = now_microseconds();
            if (now >= deadline) {
                if (try_lock_word(entry)) {
                    timed_out = true;
                    break;
                }
                /* A notifier's command is coming, or another waiter holds the lock a moment. */
            }
            if (now >= look_at_runner) {
                if (!keep_trying(r)) return GAVE_UP;
                look_at_runner = now + PATIENCE_MICROSECONDS;
            }
        }
        if (timed_out) {
            atomic_fetch_sub(waiters, 1);
            unlock_word(entry);
            break;
        }
        /* Step 4. */
        uint32_t seen = 0;
        if (compare_exchange(command, COMMAND_ONE, COMMAND_NONE, &seen)) {
            atomic_fetch_sub(waiters, 1);
            unlock_word(entry);
            break;
        }
        if (seen == COMMAND_NONE) continue; /* another waiter took it */
        if (atomic_fetch_sub(waiters, 1) == 1) {
            compare_exchange(command, COMMAND_ALL, COMMAND_NONE, NULL);
            unlock_word(entry);
        }
        break;
    }
    /* Step 5. */
    if (lock_word(mutex, INT64_MAX, r) != DONE) return GAVE_UP;
    return timed_out ? NOT_YET : DONE;
}

/* Prints an id with every byte that is not printable ASCII, and the quote and backslash,
 * escaped, so that any id gives one line. */
static void print_id(FILE* out, const unsigned char* id, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = id[i];
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            fprintf(out, "\\x%02x", c);
        } else {
            fputc(c, out);
        }
    }
}

/* Section 3.4: takes one report if one comes before `deadline`. */
static enum outcome take_report(struct run* r, int64_t deadline) {
    unsigned char* record = r->control;
    _Atomic uint32_t* mutex = word(record, CONTROL_MUTEX);
    enum outcome locked = lock_word(mutex, deadline, r);
    if (locked != DONE) return locked;
    while (record[CONTROL_TASK_ID] == 0) {
        if (now_microseconds() >= deadline) {
            unlock_word(mutex);
            return NOT_YET;
        }
        if (timed_wait(record + CONTROL_RECORD_READY, mutex, deadline, r) == GAVE_UP) {
            return GAVE_UP;
        }
    }
    const unsigned char* id = record + CONTROL_TASK_ID;
    const unsigned char* end = memchr(id, 0, TASK_ID_CAPACITY);
    size_t length = end != NULL ? (size_t)(end - id) : TASK_ID_CAPACITY;
    fputs("report id=\"", r->reports);
    print_id(r->reports, id, length);
    fprintf(r->reports, "\" exitCode=%ld lastTask=%d\n", (long)read_i32(record + CONTROL_EXIT_CODE),
            record[CONTROL_LAST_TASK] != 0);
    fflush(r->reports);
    record[CONTROL_TASK_ID] = 0;
    /* The runner waits for this notification without a time limit. */
    enum outcome notified = notify_one(record + CONTROL_RECORD_TAKEN, r);
    unlock_word(mutex);
    return notified;
}

enum put_result { PUT, SLOT_BUSY, READER_CLOSED, PUT_GAVE_UP };

/* Section 4.1: puts one block if the slot empties before `deadline`. */
static enum put_result put_block(struct run* r, const unsigned char* data, size_t size, bool last,
                                 int64_t deadline) {
    unsigned char* record = r->output;
    _Atomic uint32_t* mutex = word(record, OUTPUT_MUTEX);
    enum outcome locked = lock_word(mutex, deadline, r);
    if (locked == NOT_YET) return SLOT_BUSY;
    if (locked == GAVE_UP) return PUT_GAVE_UP;
    for (;;) {
        if (record[OUTPUT_READER_CLOSED] != 0) {
            unlock_word(mutex);
            return READER_CLOSED;
        }
        if (read_u64(record + OUTPUT_LENGTH) == 0) break;
        if (now_microseconds() >= deadline) {
            unlock_word(mutex);
            return SLOT_BUSY;
        }
        if (timed_wait(record + OUTPUT_BLOCK_TAKEN, mutex, deadline, r) == GAVE_UP) {
            return PUT_GAVE_UP;
        }
    }
    memcpy(record + OUTPUT_DATA, data, size);
    write_u64(record + OUTPUT_LENGTH, size);
    if (last) record[OUTPUT_FINISHED] = 1;
    enum outcome notified = notify_one(record + OUTPUT_BLOCK_READY, r);
    unlock_word(mutex);
    return notified == DONE ? PUT : PUT_GAVE_UP;
}

/* The text to relay: read as it comes, with its last byte held back until the end of the input
 * is known, so that the block marked `finished` is never empty (4.2). */
struct text {
    int fd;
    unsigned char buffer[BLOCK_CAPACITY];
    size_t held;
    bool at_end;
    bool done; /* the last block is out, or the runner stopped reading */
};

static void read_text(struct text* t) {
    if (t->fd < 0 || t->at_end || t->held == sizeof t->buffer) return;
    struct pollfd p = {t->fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    ssize_t got = read(t->fd, t->buffer + t->held, sizeof t->buffer - t->held);
    if (got > 0) {
        t->held += (size_t)got;
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (got < 0) fprintf(stderr, "kv_peer_c: reading the text: %s\n", strerror(errno));
        t->at_end = true;
    }
}

static enum outcome feed_text(struct run* r, struct text* t, int64_t deadline) {
    if (t->done) return DONE;
    read_text(t);
    if (t->fd < 0) t->at_end = true;
    size_t size = t->at_end ? t->held : (t->held > 1 ? t->held - 1 : 0);
    if (size == 0 && !t->at_end) return NOT_YET;
    static const unsigned char line_end[1] = {'\n'};
    const unsigned char* data = t->buffer;
    /* Nothing held at the end means nothing was sent: a byte is held back until the end. */
    if (size == 0) {
        data = line_end;
        size = 1;
    }
    switch (put_block(r, data, size, t->at_end, deadline)) {
        case PUT:
            if (t->at_end) {
                t->done = true;
            } else {
                memmove(t->buffer, t->buffer + size, t->held - size);
                t->held -= size;
            }
            return DONE;
        case SLOT_BUSY:
            return NOT_YET;
        case READER_CLOSED:
            t->done = true; /* 4.3: stop writing */
            return DONE;
        case PUT_GAVE_UP:
        default:
            return GAVE_UP;
    }
}

/* Section 1.2: exclusive, owner-only, zero-filled. */
static unsigned char* create_segment(const char* name, size_t size, bool* created) {
    int fd = shm_open(name, O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0) {
        fprintf(stderr, "kv_peer_c: cannot create segment %s: %s\n", name, strerror(errno));
        return NULL;
    }
    *created = true;
    void* base = MAP_FAILED;
    if (fchmod(fd, 0600) == 0 && ftruncate(fd, (off_t)size) == 0) {
        base = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    int saved = errno;
    close(fd);
    if (base == MAP_FAILED) {
        fprintf(stderr, "kv_peer_c: cannot set up segment %s: %s\n", name, strerror(saved));
        return NULL;
    }
    memset(base, 0, size);
    return base;
}

/* Section 1.2: removing the segments is the peer's job, on every way out. */
static void remove_segments(struct run* r) {
    if (r->control != NULL) munmap(r->control, CONTROL_SIZE);
    if (r->output != NULL) munmap(r->output, OUTPUT_SIZE);
    r->control = r->output = NULL;
    if (r->control_created) shm_unlink(r->control_name);
    if (r->output_created) shm_unlink(r->output_name);
    r->control_created = r->output_created = false;
}

/* Section 6: the runner in a process group of its own, standard input on the null device. */
static bool start_runner(struct run* r, const char* runner, const char* profile,
                         const char* instance) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    char* argv[] = {(char*)runner, (char*)profile, (char*)instance, NULL};
    int error = posix_spawnp(&r->runner, runner, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        fprintf(stderr, "kv_peer_c: cannot start %s: %s\n", runner, strerror(error));
        r->runner = 0;
        return false;
    }
    return true;
}

/* Section 6: the stop signal to the runner alone, which passes it on to its tasks and ends by it
 * after its own grace period; SIGKILL to the whole group if it has not ended some time after
 * that, or if anything of the group is left once it has. */
static void stop_run(struct run* r, int signal_number) {
    if (r->runner <= 0) return;
    kill(r->runner, signal_number);
    int64_t give_up = now_microseconds() + STOP_GRACE_MICROSECONDS;
    while (runner_running(r) && now_microseconds() < give_up) sleep_microseconds(10000);
    if (!r->runner_ended || kill(-r->runner, 0) == 0) kill(-r->runner, SIGKILL);
    while (!r->runner_ended && waitpid(r->runner, &r->runner_status, 0) < 0 && errno == EINTR) {
    }
    r->runner_ended = true;
}

static int usage(void) {
    fputs("usage: kv_peer_c [-n INSTANCE] [-t TEXT|-] [-r REPORTS] RUNNER PROFILE\n", stderr);
    return 2;
}

int main(int argc, char** argv) {
    const char* instance = NULL;
    const char* text_path = NULL;
    const char* reports_path = NULL;
    int option;
    while ((option = getopt(argc, argv, "n:t:r:")) != -1) {
        switch (option) {
            case 'n':
                instance = optarg;
                break;
            case 't':
                text_path = optarg;
                break;
            case 'r':
                reports_path = optarg;
                break;
            default:
                return usage();
        }
    }
    if (argc - optind != 2) return usage();
    const char* runner_path = argv[optind];
    const char* profile = argv[optind + 1];

    /* Section 1.1: a fresh name per run unless one is given. */
    char generated[64];
    if (instance == NULL) {
        unsigned random_part = (unsigned)now_microseconds();
        int urandom = open("/dev/urandom", O_RDONLY);
        if (urandom >= 0) {
            if (read(urandom, &random_part, sizeof random_part) < 0) random_part ^= 1u;
            close(urandom);
        }
        snprintf(generated, sizeof generated, "kv_peer_c-%ld-%08x", (long)getpid(), random_part);
        instance = generated;
    }

    struct run r;
    memset(&r, 0, sizeof r);
    r.reports = stderr;
    if (reports_path != NULL && (r.reports = fopen(reports_path, "w")) == NULL) {
        fprintf(stderr, "kv_peer_c: cannot write %s: %s\n", reports_path, strerror(errno));
        return 125;
    }
    struct text text;
    memset(&text, 0, sizeof text);
    text.fd = -1;
    if (text_path != NULL) {
        text.fd = strcmp(text_path, "-") == 0 ? STDIN_FILENO : open(text_path, O_RDONLY);
        if (text.fd < 0) {
            fprintf(stderr, "kv_peer_c: cannot read %s: %s\n", text_path, strerror(errno));
            return 125;
        }
    }

    /* Stop signals end the run in order; installed before the runner exists, so none is lost.
     * No SA_RESTART: nothing here blocks for long anyway. SIGTTOU is ignored so that the runner,
     * which inherits that, can print to a terminal from its own process group (6). */
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGHUP, &action, NULL);
    signal(SIGTTOU, SIG_IGN);

    /* Section 1.3: "/" + segment name. */
    if (strchr(instance, '/') != NULL ||
        (size_t)snprintf(r.control_name, sizeof r.control_name, "/%s-KvTaskRunner", instance) >=
            sizeof r.control_name ||
        (size_t)snprintf(r.output_name, sizeof r.output_name, "/%s-OutputSharedBuffer", instance) >=
            sizeof r.output_name) {
        fprintf(stderr, "kv_peer_c: unusable instance name: %s\n", instance);
        return 2;
    }
    /* Section 5, steps 1 and 2. */
    r.control = create_segment(r.control_name, CONTROL_SIZE, &r.control_created);
    if (r.control != NULL) r.output = create_segment(r.output_name, OUTPUT_SIZE, &r.output_created);
    if (r.output == NULL || !start_runner(&r, runner_path, profile, instance)) {
        remove_segments(&r);
        return 125;
    }

    /* Section 5, step 3: reports and text, until the runner exits. */
    bool abandoned = false;
    while (stop_signal == 0 && runner_running(&r)) {
        if (take_report(&r, now_microseconds() + STEP_MICROSECONDS) == GAVE_UP ||
            feed_text(&r, &text, now_microseconds() + STEP_MICROSECONDS) == GAVE_UP) {
            abandoned = true;
            break;
        }
    }

    int stopped_by = stop_signal;
    if (stopped_by != 0) stop_run(&r, stopped_by);
    /* Section 5, step 4: the runner has exited here (stop_run reaps it too). */
    while (!r.runner_ended) {
        if (waitpid(r.runner, &r.runner_status, 0) == r.runner || errno != EINTR) {
            r.runner_ended = true;
        }
    }

    /* Section 4.3: what became of the text. Nobody else uses the records any more, so they are
     * read without the mutex, which a runner killed while holding it would have left held. */
    if (WIFSIGNALED(r.runner_status)) {
        fprintf(r.reports, "end signal=%d", WTERMSIG(r.runner_status));
    } else {
        fprintf(r.reports, "end exitStatus=%d", WEXITSTATUS(r.runner_status));
    }
    fprintf(r.reports, " readerClosed=%d slotEmpty=%d%s\n", r.output[OUTPUT_READER_CLOSED] != 0,
            read_u64(r.output + OUTPUT_LENGTH) == 0, abandoned ? " abandoned=1" : "");
    fflush(r.reports);

    /* Section 5, step 5. */
    remove_segments(&r);
    if (r.reports != stderr) fclose(r.reports);
    if (stopped_by != 0) {
        signal(stopped_by, SIG_DFL);
        raise(stopped_by);
        _exit(128 + stopped_by);
    }
    if (WIFSIGNALED(r.runner_status)) return 128 + WTERMSIG(r.runner_status);
    return WEXITSTATUS(r.runner_status);
}
