PGEOMETRY V5
NPoints 4 NPrims 0
NPointGroups 0 NPrimGroups 0
NPointAttrib 5 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0
PointAttrib
v 3 vector 0 0 0
id 1 int 0
Cd 3 float 0 0 0
life 2 float 0 0
name 1 index 2 piece0 piece1
0 1 2 1 (0 -0.25 -0.5 -1 0 0.1 0.2 0 10 0)
0.5 1.5 2.5 1 (0 -0.25 -0.5 2 0.1 0.2 0.3 1 10 1)
1 2 3 1 (0 -0.25 -0.5 5 0.2 0.3 0.4 2 10 0)
1.5 2.5 3.5 1 (0 -0.25 -0.5 8 0.3 0.4 0.5 3 10 1)
beginExtra
endExtra
