// The names of the three data files every command reads: the face gate's
// cascade, the landmark locator's shape model and the face model's vertices.
#pragma once

inline const char* const kCascadeFile = "haarcascade_frontalface_alt.xml";
inline const char* const kShapePredictorFile = "shape_predictor_68_face_landmarks.dat";
inline const char* const kModelFile = "candide3.txt";
