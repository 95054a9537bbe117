// The whole project storage: include this to reach any of it.
#pragma once

#include "src/db/bindings.h"
#include "src/db/edits.h"
#include "src/db/export_json.h"
#include "src/db/paths.h"
#include "src/db/compaction.h"
#include "src/db/project.h"
#include "src/db/task.h"
#include "src/db/tasks.h"
