// Module definition and load: imports, logger, thresholds and classes, in the
// order a Python module body would run them, then the self-test under __main__.
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <vector>

#include "../bindings/tracking_abi.h"
#include "classes.hpp"
#include "hash_path.hpp"
#include "python_semantics.hpp"

#if defined(__GNUC__)
// The init symbol stays visible even when the library is built with hidden default visibility, so
// the interpreter can find PyInit_main.
#define RM_EXPORT __attribute__((visibility("default")))
#else
#define RM_EXPORT
#endif

namespace rm {
namespace {

// The interpreter allocates this storage from module_def's m_size. It can still be null when no
// state exists yet, so the callers below check for that.
ModuleState* state_of(PyObject* m) { return static_cast<ModuleState*>(PyModule_GetState(m)); }

// Every object slot of the state, for traverse and clear alike.
template <class F>
void for_each_state_slot(ModuleState* st, F&& f) {
// Every RM_NAMES entry expands here, so a name added to that list is traversed and cleared with no
// further edit. Only PyObject* fields belong in this walk; the int, bool and counter fields of
// ModuleState are not objects.
#define RM_VISIT_NAME(field, text) f(&st->s_##field);
    RM_NAMES(RM_VISIT_NAME)
#undef RM_VISIT_NAME
    for (PyObject** slot :
         {&st->function_type, &st->numpy,         &st->size50,     &st->int0,        &st->int100,
          &st->int600,        &st->slice0_10,     &st->cv2,        &st->cv2_resize,  &st->cv2_cvtColor,
          &st->cv2_dct,       &st->cv2_grey_code, &st->np_float32, &st->ndarray,     &st->np_frombuffer,
          &st->np_uint8,      &st->np_array,      &st->hash_sizes, &st->target_capi, &st->utils_capi,
          &st->label_number,  &st->label_text})
        f(slot);
}

int module_traverse(PyObject* m, visitproc visit, void* arg) {
    ModuleState* st = state_of(m);
    if (!st) return 0;
    int rc = 0;
    for_each_state_slot(st, [&](PyObject** slot) {
        // Visiting stops at the first nonzero return, which becomes the traverse result. Null
        // slots are skipped because visit must not receive null.
        if (!rc && *slot) rc = visit(*slot, arg);
    });
    return rc;
}

int module_clear(PyObject* m) {
    ModuleState* st = state_of(m);
    // Py_CLEAR nulls each slot before releasing it, so a second pass (clear, then free) finds
    // nothing left to release.
    if (st) for_each_state_slot(st, [](PyObject** slot) { Py_CLEAR(*slot); });
    return 0;
}

// Runs when the module object is deallocated and does the same releases as module_clear.
void module_free(void* m) { module_clear(static_cast<PyObject*>(m)); }

// Any failure raises PyError, which module_exec turns into -1. Slots already filled stay owned by
// the state, and clear or free releases them.
void init_state(PyObject* m, ModuleState* st) {
#define RM_INIT_NAME(field, text)                     \
    st->s_##field = PyUnicode_InternFromString(text); \
    if (!st->s_##field) raise_current();
    RM_NAMES(RM_INIT_NAME)
#undef RM_INIT_NAME
    st->function_type = create_function_type(m);
    if (!st->function_type) raise_current();
    st->int0 = PyLong_FromLong(0);
    st->int100 = PyLong_FromLong(100);
    st->int600 = PyLong_FromLong(600);
    if (!st->int0 || !st->int100 || !st->int600) raise_current();
    {
        Ref fifty = Ref::steal(PyLong_FromLong(50));
        // The tuple takes its own references to fifty, so the Ref drops only the local one when
        // the block ends.
        st->size50 = PyTuple_Pack(2, fifty.get(), fifty.get());
        if (!st->size50) raise_current();
    }
    // PySlice_New keeps its own references, so this gives slice(0, 10) with step None.
    st->slice0_10 = PySlice_New(st->int0, Ref::steal(PyLong_FromLong(10)).get(), nullptr);
    if (!st->slice0_10) raise_current();
}

// __import__(name, globals, None, fromlist, level), through the builtins hook as
// an import statement does.
Ref do_import(const Ctx& c, const char* name, PyObject* fromlist, int level) {
    PyObject* builtins = PyEval_GetBuiltins();
    // Reads the builtins in effect now, so a replaced builtins.__import__ is the hook that gets
    // called. A lookup error keeps its own exception, and a plain miss becomes ImportError.
    PyObject* import_fn = builtins ? PyDict_GetItemWithError(builtins, c.st->s_dunder_import) : nullptr;
    if (!import_fn) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        raise_current();
    }
    Ref fn = Ref::borrow(import_fn);
    Ref mod_name = Ref::steal(PyUnicode_FromString(name));
    Ref lvl = new_int(level);
    return call(fn.get(), mod_name.get(), c.globals, Py_None, fromlist ? fromlist : Py_None, lvl.get());
}

// The `from module import name` step: attribute, then a submodule, then ImportError.
Ref import_from(PyObject* mod, const char* attr) {
    Ref name = Ref::steal(PyUnicode_FromString(attr));
    PyObject* v = PyObject_GetAttr(mod, name.get());
    if (v) return Ref::steal(v);
    // Any error other than AttributeError propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
    PyErr_Clear();
    PyObject* pkgname = PyObject_GetAttrString(mod, "__name__");
    // A __name__ that is not a string counts as absent, and the next PyErr_Clear also drops a
    // failed lookup.
    if (pkgname && !PyUnicode_Check(pkgname)) Py_CLEAR(pkgname);
    PyErr_Clear();
    Ref pkg = Ref::steal(pkgname ? pkgname : Py_NewRef(Py_None));
    if (pkgname) {
        // Example: mod named "pkg.utils" with attr "logger" looks up "pkg.utils.logger" in
        // sys.modules. This finds a submodule that is imported but not set as an attribute.
        Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", pkg.get(), name.get()));
        PyObject* modules = PyImport_GetModuleDict();
        PyObject* sub = PyDict_GetItemWithError(modules, full.get());
        if (sub) return Ref::borrow(sub);
        if (PyErr_Occurred()) raise_current();
    }
    // Only real module objects have a filename. Any failure is cleared, and the message then says
    // unknown location.
    PyObject* path = PyModule_Check(mod) ? PyModule_GetFilenameObject(mod) : nullptr;
    PyErr_Clear();
    Ref pkgpath = Ref::steal(path ? path : Py_NewRef(Py_None));
    Ref shown = pkgname ? pkg : Ref::steal(PyUnicode_FromString("<unknown module name>"));
    Ref msg = (path && PyUnicode_Check(path))
                  ? Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name.get(),
                                                    shown.get(), pkgpath.get()))
                  : Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                                    name.get(), shown.get()));
    // ImportError's name and path attributes are set only when they are known.
    PyErr_SetImportError(msg.get(), pkgname ? pkg.get() : nullptr,
                         (path && PyUnicode_Check(path)) ? pkgpath.get() : nullptr);
    raise_current();
}

void bind(const Ctx& c, const char* name, PyObject* value) {
    // PyDict_SetItemString takes its own reference, so the caller's Ref is left untouched.
    if (PyDict_SetItemString(c.globals, name, value) < 0) raise_current();
}

Ref fromlist(std::initializer_list<const char*> names) {
    // The names first, then the tuple: it is never seen with an empty slot.
    std::vector<Ref> items;
    for (const char* n : names) items.push_back(Ref::steal(PyUnicode_InternFromString(n)));
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), items[i].release());
    return t;
}

// The `_capi` capsule of a tracking module, when it is a real module that has one
// (stand-ins without it leave the tracker on the Python calls); borrowed.
PyObject* capsule_of(const Ctx& c, PyObject* module, const char* name) {
    if (!PyModule_Check(module)) return nullptr;
    // Reads the module dict directly, so no module __getattr__ hook runs. A capsule under a
    // different name is ignored rather than raising.
    PyObject* cap = PyDict_GetItemWithError(PyModule_GetDict(module), c.st->s_dunder_capi);
    if (!cap) {
        if (PyErr_Occurred()) raise_current();
        return nullptr;
    }
    return PyCapsule_IsValid(cap, name) ? cap : nullptr;
}

void remember_tracking_entry_points(const Ctx& c, PyObject* target, PyObject* utils) {
    ModuleState* st = c.st;
    if (PyObject* cap = capsule_of(c, target, RM_TARGET_CAPI_NAME)) {
        auto* t = static_cast<const rm_target_capi*>(PyCapsule_GetPointer(cap, RM_TARGET_CAPI_NAME));
        Ref bound = load_global(c, st->s_TargetRadius);
        // The capsule is kept only if its version matches the header and its type is the very
        // TargetRadius bound in globals now. A rebinding or a mismatched build leaves target_capi
        // null.
        if (t && t->version == RM_TRACK_CAPI_VERSION && t->type == bound.get())
            st->target_capi = Py_NewRef(cap);
    }
    if (PyObject* cap = capsule_of(c, utils, RM_UTILS_CAPI_NAME)) {
        auto* u = static_cast<const rm_utils_capi*>(PyCapsule_GetPointer(cap, RM_UTILS_CAPI_NAME));
        Ref bound = load_global(c, st->s_box2meas);
        // Same rule as above: the entry point must be the box2meas bound now, or utils_capi stays
        // null.
        if (u && u->version == RM_TRACK_CAPI_VERSION && u->box2meas == bound.get())
            st->utils_capi = Py_NewRef(cap);
    }
}

// HYPER_PARA.still_tolerance as given, or 1 when the configuration has no such attribute
// (one written before the setting existed keeps the one-box rule). A value that is not a
// count of boxes fails the load here rather than the first still test.
Ref still_tolerance(PyObject* hp) {
    PyObject* v = PyObject_GetAttrString(hp, "still_tolerance");
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
        PyErr_Clear();
        return new_int(1);
    }
    Ref value = Ref::steal(v);
    // bool is excluded although it subclasses int, so True is rejected rather than read as 1.
    bool count = !PyBool_Check(v) && PyIndex_Check(v);
    if (count) {
        Ref n = Ref::steal(PyNumber_Index(v));
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
        // Examples: 2**70 overflows positively and is accepted, -3 fails x >= 0, and -2**70
        // overflows negatively and is rejected.
        count = overflow > 0 || (!overflow && x >= 0);
    }
    if (!count) {
        PyErr_Format(PyExc_ValueError,
                     "HYPER_PARA.still_tolerance must be a whole number of 0 or more, got %R", v);
        raise_current();
    }
    // Returns the object as given, not the index-converted int.
    return value;
}

// Bound with m as self, so each module instance reports its own counters.
PyObject* hash_stats(PyObject* m, PyObject*) { return hash_path_counts(state_of(m)); }

PyMethodDef hash_stats_def = {"hash_path_counts", hash_stats, METH_NOARGS,
                              "Counts of the paths phash took in this module instance (diagnostics)."};

PyObject* scaling_diag(PyObject*, PyObject* const* args, Py_ssize_t n) {
    if (n != 2) return PyErr_Format(PyExc_TypeError, "hash_scaling() takes 2 arguments (%zd given)", n);
    return hash_scaling(args[0], args[1]);
}
PyMethodDef scaling_diag_def = {
    "hash_scaling", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scaling_diag)), METH_FASTCALL,
    "hash_scaling(img, variant): img scaled to 50 x 50 by one native scaling variant "
    "(diagnostics)."};
// Diagnostics only, bound when RM_HASH_STATS is set at load.
void bind_hash_stats(PyObject* m, const Ctx& c) {
    Ref name = load_global(c, c.st->s_dunder_name);
    // Passes the module's current __name__ as the function's __module__.
    Ref fn = Ref::steal(PyCFunction_NewEx(&hash_stats_def, m, name.get()));
    bind(c, "hash_path_counts", fn.get());
    Ref scaling = Ref::steal(PyCFunction_NewEx(&scaling_diag_def, m, name.get()));
    bind(c, "hash_scaling", scaling.get());
}

int module_exec(PyObject* m) {
    try {
        ModuleState* st = state_of(m);
        // init_state must run first, because do_import reads s_dunder_import.
        init_state(m, st);
        Ref hold = Ref::borrow(m);
        Ctx c{st, PyModule_GetDict(m)};

        bind(c, "cv2", do_import(c, "cv2", nullptr, 0).get());
        bind(c, "time", do_import(c, "time", nullptr, 0).get());
        Ref np = do_import(c, "numpy", nullptr, 0);
        bind(c, "np", np.get());
        // np's reference moves into the state slot, while globals holds its own reference.
        st->numpy = np.release();
        // Runs only after cv2 and np are bound, because it records them as bound at this moment.
        remember_hash_objects(c);

        // Level is the count of leading dots, so 1 is `from .target import TargetRadius`.
        Ref target = do_import(c, "target", fromlist({"TargetRadius"}).get(), 1);
        bind(c, "TargetRadius", import_from(target.get(), "TargetRadius").get());
        Ref utils = do_import(c, "utils", fromlist({"box2meas", "state2box"}).get(), 1);
        bind(c, "box2meas", import_from(utils.get(), "box2meas").get());
        bind(c, "state2box", import_from(utils.get(), "state2box").get());
        // Must follow the TargetRadius and box2meas bindings, because it compares against them.
        remember_tracking_entry_points(c, target.get(), utils.get());
        // Level 3 gives `from ...utils.parametar import HYPER_PARA`, which climbs two packages
        // above this one.
        Ref parametar = do_import(c, "utils.parametar", fromlist({"HYPER_PARA"}).get(), 3);
        bind(c, "HYPER_PARA", import_from(parametar.get(), "HYPER_PARA").get());
        Ref base_utils = do_import(c, "utils.base_utils", fromlist({"get_current_time"}).get(), 3);
        bind(c, "get_current_time", import_from(base_utils.get(), "get_current_time").get());
        Ref logger_mod = do_import(c, "utils.logger", fromlist({"setup_logger"}).get(), 3);
        bind(c, "setup_logger", import_from(logger_mod.get(), "setup_logger").get());

        {
            // Values are read back through load_global, as a module body looks up names.
            Ref setup = load_global(c, Ref::steal(PyUnicode_FromString("setup_logger")).get());
            Ref name = load_global(c, st->s_dunder_name);
            // Sets logger = setup_logger(__name__), so the logger is named after this instance's
            // __name__.
            bind(c, "logger", call(setup.get(), name.get()).get());
        }
        Ref hp_name = Ref::steal(PyUnicode_FromString("HYPER_PARA"));
        const char* thresholds[][2] = {
            {"iou_thr", "iou_threshold"}, {"pix_thr", "pix_iou_threshold"}, {"move_thr", "move_threshold"}};
        for (auto& t : thresholds) {
            // HYPER_PARA is reread on each pass, mirroring a body that names it three times.
            // Example: iou_thr = HYPER_PARA.iou_threshold.
            Ref hp = load_global(c, hp_name.get());
            bind(c, t[0], Ref::steal(PyObject_GetAttrString(hp.get(), t[1])).get());
        }
        bind(c, "still_tol", still_tolerance(load_global(c, hp_name.get()).get()).get());

        bind(c, "Camera", make_class(m, "Camera", kCameraDoc, kCameraMethods, kCameraMethodCount).get());
        bind(c, "RecognitionMode",
             make_class(m, "RecognitionMode", kRecognitionModeDoc, kRecognitionModeMethods,
                        kRecognitionModeMethodCount)
                 .get());

        // Only the variable's presence is tested, so even an empty value binds the diagnostics.
        if (std::getenv("RM_HASH_STATS")) bind_hash_stats(m, c);

        Ref name = load_global(c, st->s_dunder_name);
        // The self-test runs only in the instance loaded as __main__.
        if (compare(name.get(), st->s_dunder_main, Py_EQ)) run_selftest(c);
        return 0;
    } catch (const PyError&) {
        return -1;
    } catch (const std::bad_alloc&) {
        // Allocation failures from C++ containers become MemoryError here, so no C++ exception
        // crosses into the interpreter.
        PyErr_NoMemory();
        return -1;
    }
}

// Multi-phase init: the interpreter creates the module object first, then calls module_exec on it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The nonzero m_size gives each instance its own zero-filled state, so every slot starts null.
// Clear is therefore safe after a partial init.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "main",          nullptr,      sizeof(ModuleState), nullptr,
    module_slots,          module_traverse, module_clear, module_free,
};

}  // namespace
}  // namespace rm

// PyModuleDef_Init only returns the definition. The import system then creates the module and runs
// the exec slot.
extern "C" RM_EXPORT PyObject* PyInit_main(void) { return PyModuleDef_Init(&rm::module_def); }
