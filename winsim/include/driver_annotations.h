// Driver annotations: the IRQL a routine runs at or changes, the major function a
// dispatch routine serves, the kind of callback a function is. Like the general source
// annotations (sal.h) they only feed the kit's code analysis and expand to nothing here.
#pragma once

#include "sal.h"

#define _Function_class_(name)
#define _Dispatch_type_(major)
#define _IRQL_requires_(irql)
#define _IRQL_requires_max_(irql)
#define _IRQL_requires_min_(irql)
#define _IRQL_requires_same_
#define _IRQL_raises_(irql)
#define _IRQL_saves_
#define _IRQL_restores_
#define _IRQL_saves_global_(kind, param)
#define _IRQL_restores_global_(kind, param)
#define _IRQL_always_function_max_(irql)
#define _IRQL_always_function_min_(irql)
#define _IRQL_uses_cancel_
#define _IRQL_is_cancel_
#define _Kernel_float_saved_
#define _Kernel_float_restored_
#define _Kernel_requires_resource_held_(kind)
#define _Kernel_requires_resource_not_held_(kind)
#define _Kernel_acquires_resource_(kind)
#define _Kernel_releases_resource_(kind)
#define _Kernel_clear_do_init_(yesNo)
#define _Kernel_IoGetDmaAdapter_
#define _Kernel_float_used_
#define _Kernel_ReturnsMemory_
#define _Kernel_Allocates_
#define _Kernel_Frees_

// The older __drv_ spellings, still common in samples.
#define __drv_dispatchType(major)
#define __drv_dispatchType_other
#define __drv_maxIRQL(irql)
#define __drv_minIRQL(irql)
#define __drv_requiresIRQL(irql)
#define __drv_setsIRQL(irql)
#define __drv_raisesIRQL(irql)
#define __drv_savesIRQL
#define __drv_restoresIRQL
#define __drv_sameIRQL
#define __drv_aliasesMem
#define __drv_allocatesMem(kind)
#define __drv_freesMem(kind)
#define __drv_when(cond, annotations)
#define __drv_functionClass(name)
#define __drv_clearDoInit(yesNo)
#define __drv_useCancelIRQL
#define __drv_isCancelIRQL
