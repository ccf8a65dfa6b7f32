// fixture: functions of the services built on NI
#pragma once
ORV_API int NiBufIConnect(int hdl);
ORV_API int NiBufINewUpcall(void);
