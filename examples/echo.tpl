[general]
version = 1.1
demon = 
name = Two-pulse echo
dconfig = 
pconfig = 
normalized = true
tformat = 1
stream_axis = 256
stream_type = 4
datafile = none

[text]

[sweep]
transient = T,512,1,a,b
sweep0 = X,64,1,tau,techo
sweep1 = P,1,1,RepTime

[aquisition]
a = ;a;Re@Digitizer
b = ;a;Im@Digitizer

[params]
tau = 200 ns step 5 ns;p;PPL variable
techo = 200 ns step 5 ns;p;Tau@Digitizer
RepTime = 1 ms;p;PPL variable

[decision]

[streams]
names = Re, Im
units = V, V
dwelltime = 1 ns, 1 ns
triggers = 1
scans = 0, 0

[program]
time tau
signal a, b
pulse 16ns, 1, 0
wait tau
pulse 32ns, 1, 0
wait tau
detect 'a', 'b'

[presetup]
Field = 3.48 kG;Field@Field

[postsetup]

[eachpoint]

[scope]
dfScopeIntWindowPos = 0
dfScopeIntWindowWidth = 100
dfScopeBaselinePos1 = -1
dfScopeBaselineWidth1 = 100
dfScopeBaselinePos2 = -1
dfScopeBaselineWidth2 = 100
dfScopeBaselineOpt = -1

[pack]
PackAxis = 0
MaxSeqPerShot = 0


[warmup]
WarmUp = 0
WarmUpScans = 0
WarmUpTime = 0 s


[sample_info]

[exp_info]
