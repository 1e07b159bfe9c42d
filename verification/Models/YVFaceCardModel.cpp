#include "verification/Models/YVFaceCardModel.h"

namespace brivan {

std::shared_ptr<YVFaceCardModel> YVFaceCardModel::create() {
  return finishCreate(std::shared_ptr<YVFaceCardModel>(new YVFaceCardModel()));
}

}  // namespace brivan
