#pragma once
// The application, whole: Builder -> App, the handle that commands and plugins get, and the
// command request with its responder and argument readers. Each has a header of its own; this
// one gathers them.

#include "kestrilo/shell/app_handle.hpp"
#include "kestrilo/shell/application.hpp"
#include "kestrilo/shell/builder.hpp"
#include "kestrilo/shell/command_request.hpp"
#include "kestrilo/shell/path_resolver.hpp"
#include "kestrilo/shell/responder.hpp"
#include "kestrilo/shell/result.hpp"
#include "kestrilo/shell/window.hpp"
#include "kestrilo/shell/write_grant.hpp"
