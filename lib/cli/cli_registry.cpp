/*
 * Keeps commands in a dictionary guarded by one mutex. Adding, deleting and looking up hold it
 * through a scoped guard, while callers that iterate take it themselves around the bare dictionary
 * pointer. A lookup hands out a copy, so a command can run without the lock even if its entry is
 * replaced or deleted meanwhile. Names are checked when added, normalised when deleted and matched
 * exactly when looked up.
 */
#include "cli/cli_registry.h"

#include "core/check.h"
#include "core/thread.h"

#include <string_view>
#include <utility>

struct CliRegistry {
    CliCommandDict commands;
    MivoMutex* mutex;
};

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// Holds the mutex until the end of the enclosing scope, early returns included. It cannot be
// copied, since a copy would release the mutex a second time.
class RegistryLock {
  public:
    explicit RegistryLock(CliRegistry* registry) : registry_(registry) {
        mivo_check(mivo_mutex_acquire(registry_->mutex, MivoWaitForever) == MivoStatusOk);
    }
    ~RegistryLock() {
        mivo_check(mivo_mutex_release(registry_->mutex) == MivoStatusOk);
    }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

  private:
    CliRegistry* registry_;
};

// Names typed by a person may carry surrounding blanks and inner spaces;
// registered names never contain spaces, so spaces stand for "_".
CliString normalise_name(std::string_view name) {
    const size_t first = name.find_first_not_of(kBlanks);
    if(first == std::string_view::npos)
        return {};
    const size_t last = name.find_last_not_of(kBlanks);
    // For example, " my cmd\r\n" becomes "my_cmd".
    CliString out(name.substr(first, last - first + 1));
    for(char& c : out)
        if(c == ' ')
            c = '_';
    return out;
}

} // namespace

CliRegistry* cli_registry_alloc(void) {
    CliRegistry* registry = mivo_new<CliRegistry>();
    // Recursive, so a thread that holds cli_registry_lock while iterating can still call the other
    // functions without blocking on itself. Adding or deleting at that point can still invalidate
    // its iterators.
    registry->mutex = mivo_mutex_alloc(MivoMutexTypeRecursive);
    return registry;
}

void cli_registry_free(CliRegistry* registry) {
    mivo_check(registry);
    // Lets an operation already in progress finish. It cannot protect a thread that arrives later,
    // because the mutex itself is freed below.
    mivo_check(mivo_mutex_acquire(registry->mutex, MivoWaitForever) == MivoStatusOk);
    registry->commands.clear();
    mivo_mutex_release(registry->mutex);
    mivo_mutex_free(registry->mutex);
    mivo_delete(registry);
}

void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context,
                                 size_t stack_size) {
    mivo_check(registry);
    mivo_check(name);
    mivo_check(callback);
    // A command inline on the shell thread always shares the shell's stdio.
    mivo_check(
        !((flags & CliCommandFlagUseShellThread) && (flags & CliCommandFlagDontAttachStdio)));
    // A command on its own thread needs a stack the thread can be given;
    // refuse a bad size now rather than when someone types the command.
    if(!(flags & CliCommandFlagUseShellThread))
        mivo_check(stack_size > 0 && stack_size % 4 == 0 &&
                   stack_size <= MIVO_THREAD_STACK_SIZE_MAX);
    // A name with a space could be neither typed, as the shell cuts the name at the first space,
    // nor deleted, as deletion turns spaces into "_".
    const std::string_view view(name);
    mivo_check(view.find(' ') == std::string_view::npos);

    // The key is copied before the lock is taken, so other threads do not wait for that
    // allocation.
    CliString key(view);
    RegistryLock lock(registry);
    registry->commands.insert_or_assign(std::move(key),
                                        CliRegistryCommand{context, callback, flags, stack_size});
}

void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context) {
    cli_registry_add_command_ex(registry, name, flags, callback, context,
                                CLI_REGISTRY_DEFAULT_STACK_SIZE);
}

void cli_registry_delete_command(CliRegistry* registry, const char* name) {
    mivo_check(registry);
    mivo_check(name);
    const CliString key = normalise_name(name);
    RegistryLock lock(registry);
    registry->commands.erase(key);
}

bool cli_registry_get_command(CliRegistry* registry, MivoString* name,
                              CliRegistryCommand* command) {
    mivo_check(registry);
    mivo_check(name);
    mivo_check(command);
    const CliString key(mivo_string_get_cstr(name), mivo_string_size(name));
    RegistryLock lock(registry);
    auto it = registry->commands.find(key);
    if(it == registry->commands.end())
        return false;
    *command = it->second;
    return true;
}

void cli_registry_lock(CliRegistry* registry) {
    mivo_check(registry);
    mivo_check(mivo_mutex_acquire(registry->mutex, MivoWaitForever) == MivoStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
    mivo_check(registry);
    mivo_check(mivo_mutex_release(registry->mutex) == MivoStatusOk);
}

CliCommandDict* cli_registry_get_commands(CliRegistry* registry) {
    mivo_check(registry);
    return &registry->commands;
}
