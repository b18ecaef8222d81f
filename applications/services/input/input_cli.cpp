/**
 * @file input_cli.cpp
 * The command line's "input": a dump of the event hub and injection of
 * single events.
 */
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "core/check.h"
#include "core/message_queue.h"
#include "core/mivo_string.h"
#include "core/record.h"
#include "core/scoped.h"
#include "input.h"

namespace {

constexpr uint32_t kDumpQueueSize = 8;
constexpr uint32_t kDumpPollTicks = 100;

void print_usage() {
    puts("Usage: input <command>\r");
    puts("Commands:\r");
    puts("\tdump - Dumps incoming input events\r");
    puts("\tsend <key> <type> - Inject input\r");
}

using Word = mivo::String;

bool word_is(const Word& word, const char* text) {
    return std::strcmp(word.c_str(), text) == 0;
}

// Publishing runs on the service's thread: a dump whose reader has stopped
// (a shell peer that no longer reads) must not stall every key of the
// device, so the dump drops what does not fit instead of waiting.
void dump_callback(void* message, void* context) {
    auto* queue = static_cast<MivoMessageQueue*>(context);
    mivo_message_queue_put(queue, message, 0);
}

void input_cli_dump(PipeSide* pipe, MivoPubSub* pubsub) {
    MivoMessageQueue* queue = mivo_message_queue_alloc(kDumpQueueSize, sizeof(InputEvent));
    MivoPubSubSubscription* subscription = mivo_pubsub_subscribe(pubsub, dump_callback, queue);
    puts("Press CTRL+C to stop\r");
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        InputEvent event;
        if(mivo_message_queue_get(queue, &event, kDumpPollTicks) != MivoStatusOk)
            continue;
        printf("key: %s type: %s\r\n", input_get_key_name(event.key),
               input_get_type_name(event.type));
        fflush(stdout);
    }
    mivo_pubsub_unsubscribe(pubsub, subscription);
    mivo_message_queue_free(queue);
}

bool key_of(const Word& word, InputKey* key) {
    for(uint32_t k = 0; k < InputKeyMAX; k++) {
        if(word_is(word, input_get_key_name(static_cast<InputKey>(k)))) {
            *key = static_cast<InputKey>(k);
            return true;
        }
    }
    return false;
}

bool type_of(const Word& word, InputType* type) {
    for(uint32_t t = 0; t < InputTypeMAX; t++) {
        if(word_is(word, input_get_type_name(static_cast<InputType>(t)))) {
            *type = static_cast<InputType>(t);
            return true;
        }
    }
    return false;
}

void input_cli_send(MivoString* args, MivoPubSub* pubsub) {
    Word key_word;
    Word type_word;
    InputEvent event = {};
    if(!args_read_string_and_trim(args, key_word.get()) ||
       !args_read_string_and_trim(args, type_word.get()) || !key_of(key_word, &event.key) ||
       !type_of(type_word, &event.type)) {
        print_usage();
        return;
    }
    event.sequence_source = 0;
    event.sequence_number = 0;
    mivo_pubsub_publish(pubsub, &event);
}

} // namespace

extern "C" void input_cli_command(PipeSide* pipe, MivoString* args, void* context) {
    MIVO_UNUSED(context);
    mivo_check(pipe != nullptr);
    mivo_check(args != nullptr);
    auto* pubsub = mivo::record_open(records::input_events);
    // The reader splits at spaces and trims what follows each word only.
    mivo_string_trim(args, " \t\r\n");
    Word command;
    if(!args_read_string_and_trim(args, command.get())) {
        print_usage();
    } else if(word_is(command, "dump")) {
        input_cli_dump(pipe, pubsub);
    } else if(word_is(command, "send")) {
        input_cli_send(args, pubsub);
    } else {
        print_usage();
    }
    mivo_record_close(RECORD_INPUT_EVENTS);
}
