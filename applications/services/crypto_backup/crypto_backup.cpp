/*
 * Copies the co-processor's user-data area over the intercom into a caller's buffer or back, and
 * keeps the backup file. A transfer sets up a client, sends NwpInit, does its work and sends
 * NwpDeinit, with request() waiting for an answer at each step. The receive callback feeds that
 * wait: answers go to a queue, data bytes to a stream buffer, and the calling thread picks up
 * both. The file functions use none of this and work on storage alone.
 */
#include "crypto_backup.h"

#include <stdio.h>
#include <string.h>

#include "core/core.h"
#include "intercom/intercom.h"
#include "storage/storage.h"

#define TAG "CryptoBackup"

namespace {

// Used twice: as the limit for one answer, and as the total time a read waits for its data.
constexpr uint32_t request_timeout_ms = 15000;
constexpr uint32_t poll_ms = 100;
constexpr uint32_t answer_slots = 4;

// Frames are sent and received as raw struct bytes, so padding would shift the fields: three
// 4-byte words plus 512 data bytes make 524.
static_assert(sizeof(CryptoBackupEvent) == CRYPTO_BACKUP_FRAME_SIZE, "frame layout");

struct CryptoBackup {
    Intercom* intercom;
    // Holds the area's bytes in order of arrival. The address of a Read frame is not looked at, so
    // the frames must come in ascending order.
    MivoStreamBuffer* rx_buffer;
    uint32_t cmd;
    // Answers (Ask or Nack) apart from the data: a Read's Ask followed at
    // once by its data frames must still be seen as an Ask.
    MivoMessageQueue* answers;
};

void red(const char* text) {
    printf("\033[31m%s\r\n\033[0m", text);
}

// Sorts incoming frames for the waiting thread. Both the send and the put use a zero timeout, so
// the callback does not wait for room.
void crypto_backup_client_rx_callback(const uint8_t* data, size_t size, void* context) {
    auto* backup = static_cast<CryptoBackup*>(context);
    if(size != CRYPTO_BACKUP_FRAME_SIZE) {
        MIVO_LOG_W(TAG, "Frame of %u bytes ignored", static_cast<unsigned>(size));
        return;
    }
    CryptoBackupEvent event;
    memcpy(&event, data, sizeof(event));
    backup->cmd = event.cmd;
    switch(event.cmd) {
        case CryptoBackupCmdRead: {
            // The length comes from the frame, but event.data holds only 512 bytes: a data_size of
            // 600 is cut to 512 so the send stays inside the struct.
            const size_t n = event.data_size > CRYPTO_BACKUP_BLOCK_SIZE ? CRYPTO_BACKUP_BLOCK_SIZE
                                                                        : event.data_size;
            // Beyond the area's size the co-processor has nothing to say.
            const size_t room = mivo_stream_buffer_spaces_available(backup->rx_buffer);
            // Bytes that do not fit are dropped. With 100 bytes free, a 512-byte block adds only
            // its first 100.
            mivo_stream_buffer_send(backup->rx_buffer, event.data, n < room ? n : room, 0);
            break;
        }
        // A Write coming back also ends the wait, and request() then reports it as refused,
        // because only Ask counts as consent.
        case CryptoBackupCmdAsk:
        case CryptoBackupCmdNack:
        case CryptoBackupCmdWrite: {
            const uint32_t answer = event.cmd;
            mivo_message_queue_put(backup->answers, &answer, 0);
            break;
        }
        default:
            MIVO_LOG_W(TAG, "Unexpected command %lu", static_cast<unsigned long>(event.cmd));
            break;
    }
}

CryptoBackup* crypto_backup_client_init() {
    auto* backup = new CryptoBackup{};
    backup->answers = mivo_message_queue_alloc(answer_slots, sizeof(uint32_t));
    backup->rx_buffer = mivo_stream_buffer_alloc(CRYPTO_BACKUP_USER_DATA_SIZE, 1);
    backup->intercom = mivo::record_open(records::intercom);
    // Registered last, because the callback uses the queue and the stream buffer, and both must
    // exist before the first frame arrives.
    intercom_set_rx_callback(backup->intercom, IntercomChannelCryptoBackup,
                             crypto_backup_client_rx_callback, backup);
    return backup;
}

void crypto_backup_client_deinit(CryptoBackup* backup) {
    // The callback is removed before the buffers it writes to are freed.
    intercom_set_rx_callback(backup->intercom, IntercomChannelCryptoBackup, nullptr, nullptr);
    mivo_record_close(RECORD_INTERCOM);
    mivo_stream_buffer_free(backup->rx_buffer);
    mivo_message_queue_free(backup->answers);
    delete backup;
}

// Sends a full 524-byte frame even for a bare command. Sending may wait without limit, so the 15
// seconds in request() start only after it returns.
void crypto_backup_client_data_tx(CryptoBackup* backup, const CryptoBackupEvent* event) {
    intercom_tx(backup->intercom, IntercomChannelCryptoBackup,
                reinterpret_cast<const uint8_t*>(event), sizeof(*event), MivoWaitForever);
}

enum class Answer { Ask, Refused, Timeout };

// Sends one frame and blocks until an answer arrives or 15 seconds pass. The queue stores only the
// command code, so an answer cannot be matched to its request: send the next one only after this
// returns.
Answer request(CryptoBackup* backup, const CryptoBackupEvent& event) {
    // An answer left over from an earlier request is not this one's.
    mivo_message_queue_reset(backup->answers);
    crypto_backup_client_data_tx(backup, &event);
    uint32_t answer = CryptoBackupCmdError;
    if(mivo_message_queue_get(backup->answers, &answer, request_timeout_ms) != MivoStatusOk)
        return Answer::Timeout;
    return answer == CryptoBackupCmdAsk ? Answer::Ask : Answer::Refused;
}

Answer request_cmd(CryptoBackup* backup, CryptoBackupCmd cmd) {
    CryptoBackupEvent event{};
    event.cmd = cmd;
    return request(backup, event);
}

// Turns an answer into true or a red error line. Set new_line when a progress line may still be
// open, as that line ends without a line break and the error would run on behind it.
bool checked(Answer answer, const char* timeout_text, const char* failed_text, bool new_line) {
    if(answer == Answer::Ask)
        return true;
    if(new_line)
        printf("\r\n");
    red(answer == Answer::Timeout ? timeout_text : failed_text);
    return false;
}

bool nwp_init(CryptoBackup* backup) {
    return checked(request_cmd(backup, CryptoBackupCmdNwpInit), "Error: NWP initialization timeout",
                   "Error: NWP initialization failed", false);
}

bool nwp_deinit(CryptoBackup* backup) {
    return checked(request_cmd(backup, CryptoBackupCmdNwpDeinit),
                   "Error: NWP deinitialization timeout", "Error: NWP deinitialization failed",
                   true);
}

} // namespace

extern "C" {

bool crypto_backup_client_read_917_user_data(uint8_t* buffer, size_t size) {
    // The size is fixed at 40 blocks of 512 bytes, which also fills the stream buffer exactly.
    mivo_check(size == CRYPTO_BACKUP_USER_DATA_SIZE);
    CryptoBackup* backup = crypto_backup_client_init();
    bool result = false;
    // Each failure breaks out of this block, so the client is freed at one place below.
    do {
        if(!nwp_init(backup))
            break;
        if(!checked(request_cmd(backup, CryptoBackupCmdRead), "Error: User data read timeout",
                    "Error: User data read failed", false))
            break;
        // One budget for the whole area, not renewed when data arrives: 15000 ms in steps of 100
        // gives at most 150 rounds. Signed, so that the loop's test against zero also holds if a
        // step overshoots.
        int32_t budget = static_cast<int32_t>(request_timeout_ms);
        while(mivo_stream_buffer_bytes_available(backup->rx_buffer) < size && budget > 0) {
            mivo_delay_ms(poll_ms);
            // With 10240 bytes held this shows 10240 * 100 / 20480 = 50%.
            printf("\rProgress: %d%%, timeout: %ld s ",
                   static_cast<int>(mivo_stream_buffer_bytes_available(backup->rx_buffer) * 100 /
                                    size),
                   static_cast<long>(budget / 1000));
            // The progress text has no line break, so it is flushed to appear at once.
            fflush(stdout);
            budget -= static_cast<int32_t>(poll_ms);
        }
        // Sent before the byte count is judged, so a short read is also followed by a deinit. A
        // refused deinit fails the read even if the data is complete.
        if(!nwp_deinit(backup))
            break;
        const size_t held = mivo_stream_buffer_bytes_available(backup->rx_buffer);
        if(held != size) {
            char text[96];
            snprintf(text, sizeof(text),
                     "Error: Failed to receive all data, received only %d bytes",
                     static_cast<int>(held));
            red(text);
            break;
        }
        printf("\rProgress: 100%% ");
        fflush(stdout);
        printf("\r\r\n");
        // All bytes are already held, so no wait is needed. This is the first write to the
        // caller's buffer; earlier failures leave it untouched.
        result = mivo_stream_buffer_receive(backup->rx_buffer, buffer, size, 0) == size;
    } while(false);
    crypto_backup_client_deinit(backup);
    return result;
}

bool crypto_backup_client_write_917_user_data(const uint8_t* buffer, size_t size) {
    mivo_check(size == CRYPTO_BACKUP_USER_DATA_SIZE);
    CryptoBackup* backup = crypto_backup_client_init();
    bool result = false;
    do {
        if(!nwp_init(backup))
            break;
        // The wipe must be accepted before the first block is sent. Nothing here puts the old
        // contents back if a later block fails.
        if(!checked(request_cmd(backup, CryptoBackupCmdUserDataWipe),
                    "Error: User data wipe timeout", "Error: User data wipe failed", false))
            break;
        bool all = true;
        // Runs 40 times, for offsets 0 to 19968, and sends a block only after the one before it
        // was answered with Ask. The size check above keeps the last copy inside the buffer.
        for(size_t offset = 0; offset < size; offset += CRYPTO_BACKUP_BLOCK_SIZE) {
            CryptoBackupEvent event{};
            event.cmd = CryptoBackupCmdWrite;
            event.address = static_cast<uint32_t>(offset);
            event.data_size = CRYPTO_BACKUP_BLOCK_SIZE;
            memcpy(event.data, buffer + offset, CRYPTO_BACKUP_BLOCK_SIZE);
            if(!checked(request(backup, event), "Error: User data write timeout",
                        "Error: User data write failed", false)) {
                all = false;
                break;
            }
            const size_t written = offset + CRYPTO_BACKUP_BLOCK_SIZE;
            // After the second block, written is 1024 and the line shows 1024 * 100 / 20480 = 5%.
            printf("\rProgress: %d%%, write: %u bytes ", static_cast<int>(written * 100 / size),
                   static_cast<unsigned>(written));
            fflush(stdout);
        }
        if(all)
            printf("\rProgress: 100%%, write: %u bytes\r\n", static_cast<unsigned>(size));
        // Runs after a failed block too. Success needs both: every block accepted and the deinit
        // accepted.
        const bool deinit = nwp_deinit(backup);
        result = all && deinit;
    } while(false);
    crypto_backup_client_deinit(backup);
    return result;
}

bool crypto_backup_client_file_write(const uint8_t* buffer, size_t size) {
    mivo_check(size == CRYPTO_BACKUP_USER_DATA_SIZE);
    Storage* storage = mivo::record_open(records::storage);
    File* file = storage_file_alloc(storage);
    bool ok = false;
    // The create-new mode makes the open fail if a backup exists, so an earlier one is not
    // overwritten.
    if(!storage_file_open(file, CRYPTO_BACKUP_FILE_PATH, FSAM_WRITE, FSOM_CREATE_NEW)) {
        MIVO_LOG_E(TAG, "File already exists");
    } else if(storage_file_write(file, buffer, size) != size) {
        MIVO_LOG_E(TAG, "Failed to write data to file");
    } else {
        ok = true;
    }
    storage_file_close(file);
    storage_file_free(file);
    mivo_record_close(RECORD_STORAGE);
    return ok;
}

// A file shorter than 20480 bytes counts as a failure, and the buffer may then be partly filled,
// so use it only when this returns true.
bool crypto_backup_client_file_read(uint8_t* buffer, size_t size) {
    mivo_check(size == CRYPTO_BACKUP_USER_DATA_SIZE);
    Storage* storage = mivo::record_open(records::storage);
    File* file = storage_file_alloc(storage);
    bool ok = false;
    if(!storage_file_open(file, CRYPTO_BACKUP_FILE_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        MIVO_LOG_E(TAG, "Failed to open file");
    } else if(storage_file_read(file, buffer, size) != size) {
        MIVO_LOG_E(TAG, "Failed to read data from file");
    } else {
        ok = true;
    }
    storage_file_close(file);
    storage_file_free(file);
    mivo_record_close(RECORD_STORAGE);
    return ok;
}

bool crypto_backup_client_file_delete(void) {
    Storage* storage = mivo::record_open(records::storage);
    const bool ok = storage_simply_remove(storage, CRYPTO_BACKUP_FILE_PATH);
    if(!ok)
        MIVO_LOG_E(TAG, "Failed to delete file");
    mivo_record_close(RECORD_STORAGE);
    return ok;
}

} // extern "C"
