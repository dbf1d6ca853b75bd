// Node-API as the addon uses it.
//
// The library is also loaded by plain native hosts that have no Node.js, and
// it is linked so that every symbol must resolve at load time. The Node-API
// functions are therefore imported weakly: inside Node.js the dynamic linker
// binds them to the runtime's definitions; in any other host they stay null
// and are never reached, because only Node.js calls napi_register_module_v1.
#pragma once

#ifndef NAPI_VERSION
#define NAPI_VERSION 8
#endif
#include <node/node_api.h>

#pragma weak napi_add_env_cleanup_hook
#pragma weak napi_adjust_external_memory
#pragma weak napi_call_threadsafe_function
#pragma weak napi_check_object_type_tag
#pragma weak napi_close_handle_scope
#pragma weak napi_create_array_with_length
#pragma weak napi_create_double
#pragma weak napi_create_error
#pragma weak napi_create_function
#pragma weak napi_create_int32
#pragma weak napi_create_int64
#pragma weak napi_create_reference
#pragma weak napi_create_string_utf8
#pragma weak napi_create_threadsafe_function
#pragma weak napi_create_type_error
#pragma weak napi_define_class
#pragma weak napi_define_properties
#pragma weak napi_delete_reference
#pragma weak napi_get_and_clear_last_exception
#pragma weak napi_get_array_length
#pragma weak napi_get_cb_info
#pragma weak napi_get_element
#pragma weak napi_get_instance_data
#pragma weak napi_get_named_property
#pragma weak napi_get_new_target
#pragma weak napi_get_reference_value
#pragma weak napi_get_undefined
#pragma weak napi_get_value_bool
#pragma weak napi_get_value_double
#pragma weak napi_get_value_int32
#pragma weak napi_get_value_int64
#pragma weak napi_get_value_string_utf8
#pragma weak napi_get_value_uint32
#pragma weak napi_is_array
#pragma weak napi_is_exception_pending
#pragma weak napi_new_instance
#pragma weak napi_open_handle_scope
#pragma weak napi_set_element
#pragma weak napi_set_instance_data
#pragma weak napi_set_named_property
#pragma weak napi_throw
#pragma weak napi_type_tag_object
#pragma weak napi_typeof
#pragma weak napi_unref_threadsafe_function
#pragma weak napi_unwrap
#pragma weak napi_wrap
