// fixture: NI calling up into nisvc, once listed and once not
int f() { return NiBufIConnect(1) + NiBufINewUpcall(); }
