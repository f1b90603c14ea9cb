// Python functions over the credential store, the user configuration, the
// device authorization and demo keys.
#pragma once

#include "frame/frame.hpp"

namespace py_auth {

PyObject* get_api_key(frame::Args& a);
PyObject* get_api_key_from_env(frame::Args& a);
PyObject* get_or_mint_api_key(frame::Args& a);
PyObject* init_device_auth(frame::Args& a);
PyObject* poll_device_token(frame::Args& a);
PyObject* mint_demo_key(frame::Args& a);
PyObject* mask_str(frame::Args& a);
PyObject* auth_config_dir(frame::Args& a);
PyObject* auth_config_path(frame::Args& a);
PyObject* auth_load_credentials(frame::Args& a);
PyObject* auth_store_credentials(frame::Args& a);
PyObject* auth_store_credentials_atomic(frame::Args& a);
PyObject* auth_load_user_env(frame::Args& a);
PyObject* auth_load_user_config(frame::Args& a);
PyObject* auth_save_user_config(frame::Args& a);
PyObject* auth_update_user_config(frame::Args& a);

}  // namespace py_auth
