/* A plain C caller of the shared world library: compiled against
 * world/core_api.h as C and linked to libtumbleroot-world. Exits 0 when every
 * check passes; prints each failed check. Argument: a directory for files. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "world/core_api.h"

/* CELLS is 64 * 64 * 32 = 131072 bytes, one per cell; HEADER is the eight leading bytes plus seven
   32-bit fields (width, depth, height, spawn x, y, z and rot), 8 + 28 = 36. */
enum { W = 64, D = 64, H = 32, CELLS = W * D * H, HEADER = 36 };

/* Counts failed checks; main returns 1 when it is above zero. */
static int failures = 0;

/* A failed check is printed and counted but does not stop the run, so one run reports every
   failure. */
#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                    #cond);                                                \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

/* Index with x fastest, then z, then y: at(1,0,0) = 1, at(0,0,1) = 64, at(0,1,0) = 64 * 64 = 4096.
   The byte comparisons hold only if the library lays its blocks out the same way. */
static size_t at(int x, int y, int z) { return ((size_t)y * D + z) * W + x; }

/* Every change the callback hears is applied to this copy, which must then
 * equal the library's own blocks. */
static uint8_t shadow[CELLS];
/* Number of callback calls; used to show that ticking itself produced reports. */
static long changesHeard = 0;
/* Set by the callback when it reports exactly the placement stored in placedX..placedId. */
static int heardPlaced = 0;
static int placedX, placedY, placedZ, placedId;

/* A report outside the level or the byte range counts as a failure and is not applied, so it
   cannot write outside shadow. */
static void onBlockChanged(int32_t x, int32_t y, int32_t z, int32_t tileId) {
    ++changesHeard;
    if (x < 0 || x >= W || y < 0 || y >= H || z < 0 || z >= D || tileId < 0 || tileId > 255) {
        fprintf(stderr, "callback out of range: %d %d %d %d\n", x, y, z, tileId);
        ++failures;
        return;
    }
    shadow[at(x, y, z)] = (uint8_t)tileId;
    if (x == placedX && y == placedY && z == placedZ && tileId == placedId) heardPlaced = 1;
}

/* Takes a fresh copy of the blocks, compares it with shadow and frees it; the sizes must match
   too. */
static int shadowMatches(WorldGeneratorWrapper* handle) {
    WorldData now = get_world_data(handle);
    int same = now.size == CELLS && memcmp(now.data, shadow, CELLS) == 0;
    free_world_data(now);
    return same;
}

/* Little-endian: the bytes EC FF FF FF give 0xFFFFFFEC, which is -20 once cast to signed. */
static int32_t readLe32(const unsigned char* p) {
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24);
}

/* A monotonic clock, so the deadline cannot move if the wall clock is changed. */
static double secondsNow(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static void pause10ms(void) {
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, NULL);
}

/* Each call takes a null handle and must return without crashing. The getters give zeroed records,
   and free_world_data accepts null data even with a nonzero size. */
static void checkNullHandleRules(void) {
    destroy_world_generator(NULL);
    set_spawn_position(NULL, 1, 2, 3, 4);
    WorldData none = get_world_data(NULL);
    CHECK(none.data == NULL);
    CHECK(none.size == 0);
    SpawnPosition zero = get_spawn_position(NULL);
    CHECK(zero.x == 0 && zero.y == 0 && zero.z == 0 && zero.rot == 0);
    WorldData nullRecord = {NULL, 0};
    free_world_data(nullRecord);
    WorldData nullWithSize = {NULL, 12345};
    free_world_data(nullWithSize);
}

/* A handle that has no world yet gives an empty but non-null copy, refuses set_block, and can
   still be ticked. */
static void checkEmptyHandle(void) {
    WorldGeneratorWrapper* handle = create_world_generator();
    CHECK(handle != NULL);
    WorldData empty = get_world_data(handle);
    CHECK(empty.size == 0);
    CHECK(empty.data != NULL);
    free_world_data(empty);
    CHECK(!set_block(handle, 0, 0, 0, 1));
    tick_world(handle);
    destroy_world_generator(handle);
}

/* Finds a column away from the side faces whose top eight cells are air. */
static int findOpenColumn(const uint8_t* blocks, int* outX, int* outZ) {
    /* With W = 64 the column x runs from 2 to 61 and z likewise, keeping off the side faces. */
    for (int x = 2; x < W - 2; ++x)
        for (int z = 2; z < D - 2; ++z) {
            int open = 1;
            /* Checks y = H - 8 = 24 through 31, stopping at the first cell that is not air. */
            for (int y = H - 8; y < H && open; ++y) open = blocks[at(x, y, z)] == 0;
            if (open) {
                *outX = x;
                *outZ = z;
                return 1;
            }
        }
    return 0;
}

int main(int argc, char** argv) {
    /* Exits with 2 for a usage error, so it is not confused with failed checks (1). */
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    checkNullHandleRules();
    checkEmptyHandle();

    WorldGeneratorWrapper* handle = create_world_generator();
    CHECK(handle != NULL);
    if (handle == NULL) return 1;

    WorldData first = generate_world(handle, W, D, H);
    CHECK(first.data != NULL);
    CHECK(first.size == CELLS);
    if (first.data == NULL || first.size != CELLS) return 1;
    /* The shadow starts as the generated copy; from here only changes heard by the callback are
       replayed onto it. */
    memcpy(shadow, first.data, CELLS);

    int x = 0, z = 0;
    if (!findOpenColumn(first.data, &x, &z)) {
        fprintf(stderr, "no column with open sky in the generated world\n");
        return 1;
    }
    /* y = 30. The rock goes at 31, the top layer, and the water's fall target at 29 is air, since
       the column is open from 24 upwards. */
    const int y = H - 2;

    /* Registered only after the shadow was copied, so every later change has to reach it through
       the callback. */
    set_block_changed_callback(handle, onBlockChanged);

    /* set_block: the earlier copy keeps its byte, a new copy shows the change. */
    placedX = x, placedY = y, placedZ = z, placedId = 8; /* water */
    CHECK(set_block(handle, x, y, z, 8));
    /* Checked straight after the call, so the report must arrive before set_block returns. */
    CHECK(heardPlaced);
    /* The copy returned by generate_world is independent: the change does not reach it. */
    CHECK(first.data[at(x, y, z)] == 0);
    WorldData second = get_world_data(handle);
    CHECK(second.size == CELLS && second.data[at(x, y, z)] == 8);
    free_world_data(second);
    CHECK(!set_block(handle, x, y, z, 8)); /* same id: no change */
    /* Each of these calls puts one axis just outside the level. The arguments run x, y, z, so W, H
       and D sit in those positions. */
    CHECK(!set_block(handle, -1, 0, 0, 1));
    CHECK(!set_block(handle, W, 0, 0, 1));
    CHECK(!set_block(handle, 0, H, 0, 1));
    CHECK(!set_block(handle, 0, 0, D, 1));
    CHECK(shadowMatches(handle));

    /* Rock above the water disturbs it, so it schedules itself; ticking in
     * real time then lets it fall. Wait for that with a deadline. */
    heardPlaced = 0;
    placedX = x, placedY = y + 1, placedZ = z, placedId = 1;
    CHECK(set_block(handle, x, y + 1, z, 1));
    CHECK(heardPlaced);
    /* Reports counted before ticking, so the check below shows that the ticks themselves produced
       changes. */
    long heardBeforeTicks = changesHeard;
    int fell = 0;
    const double deadline = secondsNow() + 20.0;
    while (!fell && secondsNow() < deadline) {
        pause10ms();
        tick_world(handle);
        WorldData now = get_world_data(handle);
        /* Counts as fallen once the water id appears one cell below where the water was placed. */
        fell = now.data[at(x, y - 1, z)] == 8;
        free_world_data(now);
    }
    CHECK(fell);
    CHECK(changesHeard > heardBeforeTicks);
    CHECK(shadowMatches(handle));
    /* Later calls on this handle report to no callback. */
    set_block_changed_callback(handle, NULL);

    /* Spawn, then save with the header checked byte for byte, then load. */
    set_spawn_position(handle, 10, -20, 30, 3);
    /* The negative y checks that signed values survive the round trip. */
    SpawnPosition spawn = get_spawn_position(handle);
    CHECK(spawn.x == 10 && spawn.y == -20 && spawn.z == 30 && spawn.rot == 3);

    char path[4096];
    snprintf(path, sizeof path, "%s/c-world.dat", argv[1]);
    CHECK(save_world_to_file(handle, path));
    FILE* file = fopen(path, "rb");
    CHECK(file != NULL);
    if (file != NULL) {
        unsigned char header[HEADER];
        CHECK(fread(header, 1, HEADER, file) == HEADER);
        static const unsigned char magic[8] = {0xEF, 0xBE, 0xAD, 0xDE, 1, 0, 0, 0};
        CHECK(memcmp(header, magic, 8) == 0);
        /* The fields come in the order width, depth, height, which is not the x, y, z order of
           at(). */
        CHECK(readLe32(header + 8) == W);
        CHECK(readLe32(header + 12) == D);
        CHECK(readLe32(header + 16) == H);
        CHECK(readLe32(header + 20) == 10);
        CHECK(readLe32(header + 24) == -20);
        CHECK(readLe32(header + 28) == 30);
        CHECK(readLe32(header + 32) == 3);
        fseek(file, 0, SEEK_END);
        /* The file is exactly the header plus one byte per cell. */
        CHECK(ftell(file) == HEADER + CELLS);
        fclose(file);
    }

    WorldGeneratorWrapper* loaded = create_world_generator();
    CHECK(load_world_from_file(loaded, path));
    WorldData original = get_world_data(handle);
    WorldData copy = get_world_data(loaded);
    /* The loaded world must equal the saved handle's blocks byte for byte. */
    CHECK(copy.size == CELLS && memcmp(copy.data, original.data, CELLS) == 0);
    free_world_data(copy);
    SpawnPosition loadedSpawn = get_spawn_position(loaded);
    CHECK(loadedSpawn.x == 10 && loadedSpawn.y == -20 && loadedSpawn.z == 30 &&
          loadedSpawn.rot == 3);

    /* A failed load leaves the level as it was. */
    char missing[4096];
    snprintf(missing, sizeof missing, "%s/no-such-world.dat", argv[1]);
    /* A missing path fails; the checks that follow confirm the loaded blocks are untouched. */
    CHECK(!load_world_from_file(loaded, missing));
    copy = get_world_data(loaded);
    CHECK(copy.size == CELLS && memcmp(copy.data, original.data, CELLS) == 0);
    free_world_data(copy);
    free_world_data(original);

    /* Generating again replaces the world; the first copy outlives its handle. */
    WorldData small = generate_world(loaded, 16, 8, 4);
    CHECK(small.size == 16 * 8 * 4);
    free_world_data(small);
    destroy_world_generator(loaded);
    destroy_world_generator(handle);
    /* The first copy stays readable after both handles have been destroyed. */
    CHECK(first.data[at(x, y, z)] == 0);
    free_world_data(first);

    if (failures == 0) printf("core_api_c_test: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
