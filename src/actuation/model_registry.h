// Model registry: maps the four-digit model code inside the device number to
// a model and asks the actuation framework to set it up.
#pragma once

#include <cstdint>
#include <memory>

struct hash_node_t;
struct hash_table_t {
    int bucket_count;
    hash_node_t** buckets;
};

// Null when out of memory or when bucket_count is not positive.
hash_table_t* createHashTable(int bucket_count);
// Frees the table and its chains (null does nothing).
void destroyHashTable(hash_table_t* table);
struct HashTableDeleter {
    void operator()(hash_table_t* table) const { destroyHashTable(table); }
};
using HashTablePtr = std::unique_ptr<hash_table_t, HashTableDeleter>;

uint32_t hash(const char* code, int bucket_count);
void insert(hash_table_t* table, const char* code, int index);
int find(const hash_table_t* table, const char* code);
void hash_insert_init(hash_table_t* table);

// Selects the model for a registry index (-1 = not found); always 0.
int device_judg(int index, const char* code);

// Selection from a device number (characters 3..6 are the code); logs
// "开始初始化了" / "判断成功了" around it. True when the code selected a model.
bool device_model_select(const char* device_number);

// True when the last selection did not recognise the code.
bool device_name_exists_failed();

// Short product name shown to the App, from the model row of the code
// ("香橙派" when the code has no row or the row no name).
const char* device_display_name(const char* code);
