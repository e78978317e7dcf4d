// The gateway's cloud workflows: each strings several library operations together and turns their answers
// into a yes or no. They keep no state of their own; what they rely on (tokens, device credentials, the
// sensor cache) lives in the library.
#pragma once

#include "telora.h"

namespace skyrelay {

using telora::TextArg;

// Logs the user in, takes the user's first account for a board that holds none yet, creates the device
// (whatever the answer) and makes sure it is activated. True when logged in and activated.
bool ConnectionCloud(TextArg username, TextArg password, TextArg id, TextArg gateway, TextArg name);

// True when the library holds the device's id and token; otherwise activates the device with a renewed
// activation code first. A board that holds no device id (its creation was refused, as for a device that
// exists already) is activated by its own id, `boardDeviceId`, when one is given.
bool checkDeviceActivated(TextArg boardDeviceId = std::nullopt);

// Registers a sensor on the device unless the sensor cache already holds it: catalog entry first (an entry
// that exists already will do), then the device component. On false, `errorAddSensorComponent` is 1 when
// the catalog step failed and 2 when the component step did; on true it is left as it was.
bool AddSensorComponent(TextArg cmp_name, TextArg cmp_version, TextArg cmp_nameversion, TextArg cmp_type,
                        TextArg cmp_datatype, TextArg cmp_format, TextArg cmp_unit, TextArg cmp_display,
                        int& errorAddSensorComponent);

// Submits one reading of a cached sensor as its decimal text. True when the service accepted it (201).
bool SendDataToCloud(TextArg name_sensor, int value);

// The number of decimal digits of value: 1 for 0, the minus sign not counted.
int contacifre(int value);

// Creates one rule with one action (one target), one population id and one condition whose component is
// named by two pairs (data type, then key) and compared with one value. True when the service created it
// (201); messages come only from the library.
bool Addrules(TextArg name, TextArg description, TextArg priority, TextArg type, TextArg status, TextArg resetType,
              TextArg objtype, TextArg objtarget, TextArg populationId, TextArg componentDataType,
              TextArg componentTypeNumber, TextArg keyname, TextArg keyvalue, TextArg ConditionType,
              TextArg ConditionValues, TextArg ConditionOperator, TextArg chooseOperator);

}  // namespace skyrelay
