// JSON values for the programs' documents (status answers, summaries), on
// nlohmann's ordered JSON so members keep the order they were set in. Values
// are not shared between threads.
#pragma once

struct parson_value;
struct parson_object;
typedef struct parson_value parson_value_t;
typedef struct parson_object parson_object_t;

// An empty object value, or null with errno.
parson_value_t* parson_value_init_object(void);
// The object inside `value`, null when it is not an object.
parson_object_t* parson_value_get_object(parson_value_t* value);
// 0 on success, -1 with errno (EINVAL for a null argument or a number that
// is not finite; ENOMEM). Setting an existing member replaces it in place.
// Whole numbers that fit in int64 are written without a fraction (0, not 0.0).
int parson_object_set_string(parson_object_t* object, const char* name, const char* text);
int parson_object_set_number(parson_object_t* object, const char* name, double number);
// A member whose value is JSON null (serialised as `null`).
int parson_object_set_null(parson_object_t* object, const char* name);
// "a.b.c" sets member c of object b of object a, creating the objects.
// EINVAL, changing nothing, for an empty component or when a or b exists and
// is not an object.
int parson_object_dotset_number(parson_object_t* object, const char* dotted, double number);
// Pretty text with four-space indents; release with parson_free_serialized_string
// (or free). Null with errno on failure.
char* parson_serialize_to_string_pretty(const parson_value_t* value);
void parson_free_serialized_string(char* text);
void parson_value_free(parson_value_t* value);
