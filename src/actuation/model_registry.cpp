// Model registry: one program serves every vehicle, and the four-digit model
// code inside the device number decides which. The code is looked up in a
// small chained hash table (code -> registry index), filled from the model
// rows; the index selects the row whose id is handed to the actuation
// framework and whose selection line is logged. A code that is not
// recognised is not a start-up failure: the agent carries on with the
// all-zero topics so the cloud can still reach it and rename it.
#include "actuation/model_registry.h"

#include <atomic>
#include <new>
#include <string>

#include "actuation/actuation.h"
#include "actuation/deselect_parts.h"
#include "actuation/model.h"
#include "core/mylog.h"

struct hash_node_t {
    std::string code;
    int index;
    hash_node_t* next;
};

namespace {

constexpr int kRegistryBuckets = 10;
constexpr size_t kCodeOffset = 2;  // characters 3..6 of the device number
constexpr size_t kCodeLen = 4;
constexpr const char* kBoardName = "香橙派";

// Read by the topic formation and the WiFi agent after the single start-up
// selection; atomic because those run on other threads.
std::atomic<bool> s_device_name_exists{false};

// Characters 3..6 of the number; shorter when the number is shorter.
std::string model_code_of(const char* device_number) {
    const std::string number = device_number != nullptr ? device_number : "";
    if (number.size() <= kCodeOffset) return "";
    return number.substr(kCodeOffset, kCodeLen);
}

// The registry is filled once and kept for the life of the process.
const hash_table_t* registry() {
    static const HashTablePtr table = [] {
        HashTablePtr t(createHashTable(kRegistryBuckets));
        hash_insert_init(t.get());
        return t;
    }();
    return table.get();
}

}  // namespace

// The table keeps the plain-pointer layout of a C structure; its allocations
// stay inside createHashTable/insert/destroyHashTable.
hash_table_t* createHashTable(int bucket_count) {
    if (bucket_count <= 0) return nullptr;
    auto* table = new (std::nothrow) hash_table_t{bucket_count, nullptr};
    if (table == nullptr) return nullptr;
    table->buckets = new (std::nothrow) hash_node_t*[bucket_count]();
    if (table->buckets == nullptr) {
        delete table;
        return nullptr;
    }
    return table;
}

void destroyHashTable(hash_table_t* table) {
    if (table == nullptr) return;
    for (int i = 0; i < table->bucket_count; ++i) {
        hash_node_t* node = table->buckets[i];
        while (node != nullptr) {
            hash_node_t* next = node->next;
            delete node;
            node = next;
        }
    }
    delete[] table->buckets;
    delete table;
}

uint32_t hash(const char* code, int bucket_count) {
    uint32_t h = 0;
    for (const char* p = code; p != nullptr && *p != '\0'; ++p) h = h * 32u + static_cast<unsigned char>(*p);
    return bucket_count > 0 ? h % static_cast<uint32_t>(bucket_count) : h;
}

void insert(hash_table_t* table, const char* code, int index) {
    if (table == nullptr || code == nullptr) return;
    const uint32_t bucket = hash(code, table->bucket_count);
    auto* node = new (std::nothrow) hash_node_t{code, index, table->buckets[bucket]};
    if (node == nullptr) {
        my_zlog_error("型号表内存不足: %s", code);
        return;
    }
    table->buckets[bucket] = node;
}

int find(const hash_table_t* table, const char* code) {
    if (table == nullptr || code == nullptr) return -1;
    for (const hash_node_t* node = table->buckets[hash(code, table->bucket_count)]; node != nullptr;
         node = node->next) {
        if (node->code == code) return node->index;
    }
    return -1;
}

void hash_insert_init(hash_table_t* table) {
    for (const model_t* row : model_list()) insert(table, row->code, row->registry_index);
}

int device_judg(int index, const char* code) {
    const model_t* row = model_by_registry_index(index);
    if (row == nullptr || row->id == 0) {
        my_zlog_error("没有找到设备号,尝试启用备用mqtt,topic进行改名");
        s_device_name_exists.store(true);
        return 0;
    }
    device_init(row->id);
    s_device_name_exists.store(false);
    my_zlog_info("%s%s", row->selection_log, code != nullptr ? code : "");
    return 0;
}

bool device_model_select(const char* device_number) {
    const std::string code = model_code_of(device_number);
    my_zlog_info("开始初始化了");
    device_judg(find(registry(), code.c_str()), code.c_str());
    my_zlog_info("判断成功了");
    return !s_device_name_exists.load();
}

bool device_name_exists_failed() { return s_device_name_exists.load(); }

const char* device_display_name(const char* code) {
    const model_t* row = model_by_code(code);
    return row != nullptr && row->display_name != nullptr ? row->display_name : kBoardName;
}

void model_registry_forget() { s_device_name_exists.store(false); }
