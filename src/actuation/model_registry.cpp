// Model registry: one program serves every vehicle, and the four-digit model
// code inside the device number decides which. The code is looked up in a
// small chained hash table (code -> registry index); the index selects the row
// that names the model number handed to the actuation framework. A code that
// is not recognised is not a start-up failure: the agent carries on with the
// all-zero topics so the cloud can still reach it and rename it.
#include "actuation/model_registry.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "actuation/actuation.h"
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

// One row per registered code, in the order the table is filled.
struct ModelRow {
    const char* code;        // four-digit model code
    int registry_index;      // value stored in the hash table
    int model_number;        // handed to device_init; 0 = registered without a model
    const char* log_prefix;  // info line, followed by the code
};

const ModelRow kModelRows[] = {
    {"0101", 1, 101, "使用大车，型号"},
    {"0102", 2, 102, "使用小车，型号"},
    {"0103", 3, 103, "使用挖掘机，型号"},
    {"0104", 4, 104, "使用推土机，使用型号"},
    {"0105", 5, 105, "使用人坐超大车，型号"},
    {"0106", 6, 106, "使用F1赛车（双电机大板），型号"},
    {"0107", 7, 107, "使用大众POLO R，型号"},
    {"0201", 8, 0, ""},  // reserved code: recognised by the table, but no model behind it
    {"0202", 9, 202, "使用型号"},
    {"0203", 10, 203, "使用M1A2坦克，型号"},
    {"0204", 11, 204, "使用美卡隆坦克，型号"},
    {"0206", 12, 206, "使用水坦克，型号"},
    {"0207", 13, 207, "使用射水弹坦克，型号"},
    {"0301", 14, 301, "使用34号船，型号"},
    {"0302", 20, 302, "使用ship0302船，型号"},
    {"0401", 15, 401, "使用型号"},
    {"0404", 16, 404, "使用型号"},
    {"0405", 17, 405, "使用云台0405，型号"},
    {"0406", 21, 406, "使用水枪炮台0406，型号"},
    {"0403", 18, 403, "使用定位设备"},
    {"0501", 19, 501, "使用型号"},
    {"0502", 22, 502, "使用六自由度抓手机械臂(0502)，型号"},
};

// Names the WiFi configuration agent shows in the App. They stay short: the
// agent appends "-" and the short code and the whole must fit in 63 bytes.
struct DisplayNameRow {
    const char* code;
    const char* name;
};

const DisplayNameRow s_device_type_table[] = {
    {"0101", "遥控大车"},     {"0102", "遥控小车"},   {"0103", "遥控挖掘机"}, {"0104", "遥控推土机"},
    {"0105", "载人超大车"},   {"0106", "F1赛车"},     {"0107", "大众POLO R"}, {"0202", "遥控坦克"},
    {"0203", "M1A2坦克"},     {"0204", "美卡隆坦克"}, {"0206", "水坦克"},     {"0207", "射水弹坦克"},
    {"0301", "34号船"},       {"0302", "遥控船"},     {"0401", "云台相机"},   {"0404", "云台相机"},
    {"0405", "云台0405"},     {"0406", "水枪炮台"},   {"0403", "定位器"},     {"0501", "机器狗"},
    {"0502", "六轴机械臂"},
};

// Read by the topic formation and the WiFi agent after the single start-up
// selection; atomic because those run on other threads.
std::atomic<bool> s_device_name_exists{false};

const ModelRow* row_for_index(int index) {
    for (const ModelRow& row : kModelRows) {
        if (row.registry_index == index) return row.model_number != 0 ? &row : nullptr;
    }
    return nullptr;
}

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
    for (const ModelRow& row : kModelRows) insert(table, row.code, row.registry_index);
}

int device_judg(int index, const char* code) {
    const ModelRow* row = row_for_index(index);
    if (row == nullptr) {
        my_zlog_error("没有找到设备号,尝试启用备用mqtt,topic进行改名");
        s_device_name_exists.store(true);
        return 0;
    }
    device_init(row->model_number);
    s_device_name_exists.store(false);
    my_zlog_info("%s%s", row->log_prefix, code != nullptr ? code : "");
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
    if (code == nullptr) return kBoardName;
    for (const DisplayNameRow& row : s_device_type_table) {
        if (std::strcmp(row.code, code) == 0) return row.name;
    }
    return kBoardName;
}

void model_registry_reset_for_tests() { s_device_name_exists.store(false); }
